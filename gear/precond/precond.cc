#include "gear/precond/precond.h"

#include "gear/logger/logger.h"

namespace gear::precond {

// The record goes through a child of the process-wide logger that reports the caller, so it
// lands wherever the process's records go (one write, never interleaved); the panic record
// itself raises gear::Panic with the message.
void Fail(const char* check, const errors::Error& err, const std::string& message,
          const CallSite& where) {
  logger::Global()
      .With()
      .Caller()
      .Logger()
      .Panic()
      .Str("precondition", check)
      .AnErr("error", err)
      .At(logger::SourceLocation{where.file, where.line})
      .Msg(message);
  throw Panic(message);  // not reached: a panic record always raises
}

}  // namespace gear::precond
