#include "embed/diag.h"

#include <unistd.h>

#include <string>

#include "core/util/fd.h"

namespace morvane::embed {

void print_brain_line(std::string_view line) {
  std::string buf(line);
  buf += '\n';
  (void)util::write_all(STDERR_FILENO, buf);  // nowhere to report a failed diagnostic
}

}  // namespace morvane::embed
