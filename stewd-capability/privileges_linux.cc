/*
 * Renders the process's capabilities as libcap's text form. The capability state is freed once the
 * text exists, and the text is copied by its reported length before cap_free releases it, so the
 * caller owns a plain string.
 */
#include <sys/capability.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "gear/precond/precond.h"
#include "stewd-capability/supervised.h"

namespace stewd {

std::string GetPrivileges() {
  cap_t caps = cap_get_proc();
  gear::precond::CheckNotNilf(caps, "cannot read the process's capabilities: {}",
                              std::strerror(errno));
  ssize_t len = 0;
  char* text = cap_to_text(caps, &len);
  cap_free(caps);
  gear::precond::CheckNotNilf(text, "cannot render the process's capabilities: {}",
                              std::strerror(errno));
  std::string out(text, static_cast<std::size_t>(len));
  cap_free(text);
  return out;
}

}  // namespace stewd
