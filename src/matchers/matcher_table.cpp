// The constant table of dialects: each name with its compile and execute operations.
#include "matchers/matcher_table.h"
#include "matchers/fixed_strings.h"
#include "matchers/regex_dialects.h"

namespace dorv {

const Matcher matcher_table[] = {
    {"default", compile_basic, execute_regex},
    {"dorv", compile_basic, execute_regex},
    {"zdorv", compile_basic, execute_regex},
    {"edorv", compile_extended, execute_regex},
    {"posix-edorv", compile_extended, execute_regex},
    {"zedorv", compile_extended, execute_regex},
    {"fdorv", compile_fixed, execute_fixed},
    {"zfdorv", compile_fixed, execute_fixed},
    {nullptr, nullptr, nullptr},
};

}  // namespace dorv
