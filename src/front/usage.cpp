// The version text and the usage text that a command line the driver cannot use prints.
#include "front/usage.h"

#include <cstdio>

#include "base/diagnostics.h"
#include "base/search_options.h"

namespace dorv {

// Builds the help output in one pass: version text, usage line, option summary, then the end of
// the process with status 2. The version text carries no newline of its own, so the code that
// prints it supplies the line breaks.
const char version_text[] = "ZAQ dorv version 2.0";

// Control never comes back to the caller, so nothing placed after a call to this runs.
void print_usage() {
  // The text goes through %s as an argument, so a percent sign in it would print as it stands.
  std::printf("\n%s\n\n", version_text);
  std::printf("Usage: %s [-[[AB] ]<num>] [-[CEFGVLbchilnqsvwxy]] [-[ef]] <expr> [<files...>]\n",
              program_name);
  // The adjacent literals join into one string. fputs interprets no conversions and adds no
  // newline, so each option line, the last included, ends in its own.
  std::fputs(
      "  -G -E -F  behave like dorv, edorv, fdorv\n"
      "  -<num>    print <num> lines of context on each side\n"
      "  -A <num>  print <num> lines of context after every matching line\n"
      "  -B <num>  print <num> lines of context before every matching line\n"
      "  -e <expr> search for <expr>; useful if <expr> begins with -\n"
      "  -f <file> take <expr> from the given <file>\n"
      "  -C        print 2 lines of context on each side of every match\n"
      "  -V        print the version number on stderr\n"
      "  -b        print every match preceded by its byte offset\n"
      "  -c        print a total count of matching lines only\n"
      "  -h        don't display filenames on matches\n"
      "  -i -y     ignore case difference when comparing strings\n"
      "  -l        list files containing matches only\n"
      "  -L        like -l but list files that don't contain matches\n"
      "  -n        print each match preceded by its line number\n"
      "  -q        be quiet\n"
      "  -s        run silently producing no output except error messages\n"
      "  -v        print only lines that contain no matches for the <expr>\n"
      "  -w        print only lines where the match is a complete word\n"
      "  -x        print only lines where the match is a whole line\n",
      stdout);
  // This call must not return: the header declares the function [[noreturn]], and running off its
  // end would be undefined behaviour.
  exit_process(2);
}

}  // namespace dorv
