/*
 * Builds errors as shared, read-only records of text, causes and raw return addresses. The helpers
 * end up in NewWithStack, which composes the text once and captures the stack; names and lines are
 * looked up later, when StackFrames or ErrorStack is called. Each helper passes on how many frames
 * lie between it and NewWithStack, so none of them may be inlined. Is follows causes and joined
 * errors by identity, not by text.
 */
#include "gear/errors/errors.h"

#include <boost/stacktrace.hpp>

#include <cstddef>

namespace gear::errors {

namespace {

// Deep enough for any call path of this program; deeper frames are dropped.
constexpr std::size_t kMaxFrames = 64;

// Only return addresses are taken here: resolving names and lines is far more expensive and is
// done when a stack is actually shown.
[[gnu::noinline]] std::vector<std::uintptr_t> CaptureCallers(int skip) {
  // +1 drops CaptureCallers itself.
  boost::stacktrace::stacktrace trace(static_cast<std::size_t>(skip) + 1, kMaxFrames);
  std::vector<std::uintptr_t> pcs;
  pcs.reserve(trace.size());
  for (const auto& frame : trace) {
    pcs.push_back(reinterpret_cast<std::uintptr_t>(frame.address()));
  }
  return pcs;
}

}  // namespace

namespace detail {

// Filled in before it is handed to an Error, which holds it as const; copies of an Error share it
// without locking.
struct ErrorData {
  std::string message;  // the full text, built once
  Error cause;
  std::vector<Error> joined;
  std::vector<std::uintptr_t> pcs;
};

}  // namespace detail

Error Sentinel(std::string_view text) {
  auto data = std::make_shared<detail::ErrorData>();
  data->message = std::string(text);
  return Error(std::move(data));
}

[[gnu::noinline]] Error NewWithStack(std::string text, Error cause, std::vector<Error> joined,
                                     int skip) {
  auto data = std::make_shared<detail::ErrorData>();
  if (!joined.empty()) {
    // Joined errors take precedence: their texts make up the message, and a text passed along with
    // them is not used.
    for (std::size_t i = 0; i < joined.size(); ++i) {
      if (i > 0) data->message += '\n';
      data->message += joined[i].Message();
    }
  } else if (cause) {
    data->message = text.empty() ? cause.Message() : text + ": " + cause.Message();
  } else {
    data->message = std::move(text);
  }
  // Moved only now, because the message above is still built from the cause and the joined errors.
  data->cause = std::move(cause);
  data->joined = std::move(joined);
  // +1 drops NewWithStack itself.
  data->pcs = CaptureCallers(skip + 1);
  return Error(std::move(data));
}

std::string Error::Message() const { return data_ ? data_->message : std::string(); }

std::vector<std::uintptr_t> Error::Callers() const {
  return data_ ? data_->pcs : std::vector<std::uintptr_t>{};
}

std::vector<StackFrame> Error::StackFrames() const {
  std::vector<StackFrame> frames;
  if (!data_) return frames;
  frames.reserve(data_->pcs.size());
  for (std::uintptr_t pc : data_->pcs) {
    boost::stacktrace::frame frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc));
    StackFrame out;
    out.pc = pc;
    out.function = frame.name();
    out.file = frame.source_file();
    out.line = static_cast<int>(frame.source_line());
    frames.push_back(std::move(out));
  }
  return frames;
}

std::string Error::ErrorStack() const {
  if (!data_) return {};
  std::string out = data_->message;
  for (const StackFrame& frame : StackFrames()) {
    out += '\n';
    // A frame without a known name shows its address instead: a pc of 4096 prints as 0x1000.
    out += frame.function.empty() ? fmt::format("0x{:x}", frame.pc) : frame.function;
    if (!frame.file.empty()) out += fmt::format("\n\t{}:{}", frame.file, frame.line);
  }
  return out;
}

Error Error::Unwrap() const { return data_ ? data_->cause : Error(); }

std::vector<Error> Error::Joined() const { return data_ ? data_->joined : std::vector<Error>(); }

bool Is(const Error& err, const Error& target) {
  // Two absent errors match each other, but an absent one never matches a present one. Past this
  // line both data_ pointers are set, so they can be followed without a check.
  if (!err || !target) return err == target;
  if (err == target) return true;
  if (err.data_->cause && Is(err.data_->cause, target)) return true;
  for (const Error& member : err.data_->joined) {
    if (Is(member, target)) return true;
  }
  return false;
}

const Error kCanceled = Sentinel("context canceled");
const Error kDeadlineExceeded = Sentinel("context deadline exceeded");
const Error kEOF = Sentinel("EOF");
const Error kClosed = Sentinel("closed");

Error New(const Error& err) { return err; }

[[gnu::noinline]] Error New(const std::exception& e) { return NewWithStack(e.what(), {}, {}, 1); }

// The 1 stands for New itself. NewWithStack and CaptureCallers each add one more, so three frames
// are dropped and the stack starts at New's caller.
[[gnu::noinline]] Error New(std::string_view text) {
  return NewWithStack(std::string(text), {}, {}, 1);
}

namespace {

[[gnu::noinline]] Error JoinRange(const Error* begin, const Error* end, int skip) {
  std::vector<Error> present;
  for (const Error* it = begin; it != end; ++it) {
    if (*it) present.push_back(*it);
  }
  if (present.empty()) return {};
  // The single error becomes a cause with an empty text, so the message stays the same while the
  // stack is new, and Is still finds the original.
  if (present.size() == 1) return NewWithStack({}, std::move(present.front()), {}, skip + 1);
  return NewWithStack({}, {}, std::move(present), skip + 1);
}

}  // namespace

// Here two helper frames lie above the caller: 1 for Join, and JoinRange adds 1 for itself.
[[gnu::noinline]] Error Join(const std::vector<Error>& errs) {
  return JoinRange(errs.data(), errs.data() + errs.size(), 1);
}

[[gnu::noinline]] Error Join(std::initializer_list<Error> errs) {
  return JoinRange(errs.begin(), errs.end(), 1);
}

}  // namespace gear::errors
