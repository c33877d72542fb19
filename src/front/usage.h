// The version text and the usage text of the command.
#pragma once

namespace dorv {

// The version text, printed by -V and at the head of the usage text.
extern const char version_text[];

// Writes the version, the usage line and the option summary to standard output; exit status 2.
[[noreturn]] void print_usage();

}  // namespace dorv
