// Storage of the process-wide options and names, apart from the driver so that every module (and
// its unit tests) can use them without linking the whole front end.
#include "base/search_options.h"

namespace dorv {

SearchOptions search_options;
// A usable name even for diagnostics issued before the command line is read.
const char* program_name = "dorv";
const char* current_file_name = nullptr;

}  // namespace dorv
