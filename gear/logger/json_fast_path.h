#pragma once

// A quicker road through jsonWriter for the codecs whose decoding rules it knows (the standard
// codec and the fast one): the record is read with simdjson and summed up straight from its
// parsed form, without building generic values. It gives up (returns false) on anything it
// cannot handle exactly as the codec would (caps that cut, lists, invalid UTF-8, odd numbers),
// and the general path takes over.

#include <string>
#include <string_view>

namespace gear::encoding::json {
class Codec;
}

namespace gear::logger {

bool FastProcess(std::string_view p, bool appendKvs, int kvsMaxLen, int strMaxLen, int msgMaxLen,
                 const encoding::json::Codec& codec, std::string& out);

// Inserts ,"kvs":"<summary>" before the record's closing brace, keeping whatever follows it.
void InsertKvs(std::string& bytes, std::string_view summary);

}  // namespace gear::logger
