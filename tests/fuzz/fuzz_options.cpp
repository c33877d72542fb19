// Fuzz target: the option scanner and the pattern assembly from an argument vector. An input gives
// an option string (the driver's, or one with a mode prefix, a leading ':' or an optional
// argument), whether POSIXLY_CORRECT is present, and the vector's elements. A plain model that
// walks the vector once, left to right, says which options, arguments, messages and operands
// come out; the scanner's answers, its messages, the reordered vector, the pattern text that the
// -e and -f arguments assemble and the -A/-B and digit counts must all be the model's.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/search_options.h"
#include "front/driver_internal.h"
#include "front/option_scanner.h"
#include "fuzz_support.h"

namespace dorv::fuzz {
namespace {

constexpr size_t kMaxElements = 16;
constexpr size_t kMaxElementLength = 40;

constexpr const char* kOptionStrings[] = {
    "0123456789A:B:CEFGVX:bce:f:hiLlnqsvwxy",  // the driver's
    "+ab:c::e:f:",                             // stop at the first operand
    "-ab:c::e:f:",                             // operands in order
    ":ab:c::e:f:",                             // ':' for a missing argument
    "ab:c::e:f:A:B:0123456789",                // permute, with an optional argument
};

// One result of scan_options: the value, and the argument (null for none).
struct Step {
  int value;
  const char* argument;
  bool operator==(const Step&) const = default;
};

struct Model {
  std::vector<Step> steps;      // up to, not including, the final -1
  std::vector<char*> operands;  // from scan_index to the end, in order
  std::string messages;         // what the scanner writes to standard error
};

// The scanner's behaviour, stated directly: options in order of the elements, the operands that
// permutation skips collected as they come, everything after "--" an operand.
Model model_scan(const std::vector<char*>& vector, const char* option_string, bool posixly_correct,
                 bool report_errors) {
  Model model;
  enum { stop, permute, in_order } mode = permute;
  const bool colon = option_string[0] == ':';
  if (option_string[0] == '+' || (option_string[0] != '-' && posixly_correct)) mode = stop;
  if (option_string[0] == '-') mode = in_order;
  const char* letters =
      option_string[0] == '+' || option_string[0] == '-' ? option_string + 1 : option_string;
  const size_t argc = vector.size();
  auto message = [&](const char* text, char option) {
    if (report_errors)
      model.messages += std::string(vector[0]) + ": " + text + " -- " + option + "\n";
  };
  for (size_t i = 1; i < argc; ++i) {
    char* element = vector[i];
    if (std::strcmp(element, "--") == 0) {
      model.operands.insert(model.operands.end(), vector.begin() + static_cast<ptrdiff_t>(i) + 1,
                            vector.end());
      break;
    }
    if (element[0] != '-' || element[1] == '\0') {
      if (mode == stop) {
        model.operands.insert(model.operands.end(), vector.begin() + static_cast<ptrdiff_t>(i),
                              vector.end());
        break;
      }
      if (mode == permute) {
        model.operands.push_back(element);
      } else {
        model.steps.push_back({1, element});
      }
      continue;
    }
    for (size_t j = 1; element[j] != '\0'; ++j) {
      const char option = element[j];
      const char* entry = option == ':' ? nullptr : std::strchr(letters, option);
      if (entry == nullptr) {
        message("illegal option", option);
        model.steps.push_back({'?', nullptr});
        continue;
      }
      const int value = static_cast<signed char>(option);
      if (entry[1] != ':') {
        model.steps.push_back({value, nullptr});
        continue;
      }
      if (element[j + 1] != '\0') {
        model.steps.push_back({value, element + j + 1});
      } else if (entry[2] == ':') {
        model.steps.push_back({value, nullptr});
      } else if (i + 1 < argc) {
        model.steps.push_back({value, vector[++i]});
      } else {
        message("option requires an argument", option);
        model.steps.push_back({colon ? ':' : '?', nullptr});
      }
      break;
    }
  }
  return model;
}

// A -A/-B count: white space, a sign and digits, saturated to 32 bits.
int32_t model_count(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > int64_t{1} << 40) value = int64_t{1} << 40;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(value > INT32_MAX   ? INT32_MAX
                              : value < INT32_MIN ? INT32_MIN
                                                  : value);
}

// Where -f finds its text: a file holding the option's argument.
char pattern_file_name[] = "/tmp/fuzz_options.XXXXXX";

void remove_pattern_file() {
  unlink(pattern_file_name);
}

std::string describe(const std::vector<std::string>& elements, const char* option_string,
                     bool posixly_correct) {
  std::string text = std::string("option string \"") + option_string + "\"";
  if (posixly_correct) text += ", POSIXLY_CORRECT";
  text += ", vector";
  for (const std::string& element : elements) text += " \"" + printable(element) + "\"";
  return text;
}

}  // namespace
}  // namespace dorv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace dorv::fuzz;
  const int descriptor = mkstemp(pattern_file_name);
  if (descriptor < 0) fail("cannot make the pattern file");
  close(descriptor);
  std::atexit(remove_pattern_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dorv;
  using namespace dorv::fuzz;
  InputReader input(data, size);
  const uint8_t settings = input.byte();
  const char* option_string = kOptionStrings[settings % 5];
  const bool posixly_correct = (settings / 5) & 1;
  const bool report_errors = (settings / 10) & 1;

  // The elements, separated by NUL bytes; element 0 is the program name.
  std::vector<std::string> elements;
  const std::string rest = input.rest(kMaxElements * (kMaxElementLength + 1));
  for (size_t start = 0; start <= rest.size() && elements.size() < kMaxElements;) {
    size_t end = rest.find('\0', start);
    if (end == std::string::npos) end = rest.size();
    if (end - start > kMaxElementLength) return -1;
    elements.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> original;
  for (std::string& element : elements) original.push_back(element.data());
  std::vector<char*> vector = original;
  vector.push_back(nullptr);
  const int argc = static_cast<int>(original.size());

  if (posixly_correct) {
    setenv("POSIXLY_CORRECT", "", 1);
  } else {
    unsetenv("POSIXLY_CORRECT");
  }
  const Model model = model_scan(original, option_string, posixly_correct, report_errors);

  // Scan, with standard error caught in memory to compare the messages.
  char* messages = nullptr;
  size_t messages_size = 0;
  FILE* caught = open_memstream(&messages, &messages_size);
  FILE* saved_stderr = stderr;
  stderr = caught;
  scan_index = 0;
  report_option_errors = report_errors;
  std::vector<Step> steps;
  for (int value; (value = scan_options(argc, vector.data(), option_string)) != -1;) {
    steps.push_back({value, option_argument});
    if (steps.size() > model.steps.size()) break;
  }
  stderr = saved_stderr;
  std::fclose(caught);
  const std::string scanner_messages(messages, messages_size);
  std::free(messages);

  const std::string what = describe(elements, option_string, posixly_correct);
  if (steps != model.steps) fail("the options differ from the model's: " + what);
  if (scanner_messages != model.messages) {
    fail("messages \"" + printable(scanner_messages) + "\", expected \"" +
         printable(model.messages) + "\": " + what);
  }
  if (vector[static_cast<size_t>(argc)] != nullptr || vector[0] != original[0]) {
    fail("element 0 or the terminator moved: " + what);
  }
  // After the options: the operands in their order, and before them every other element in its
  // order, so the vector is a permutation of the original.
  if (scan_index < 1 || scan_index > argc ||
      std::vector<char*>(vector.begin() + scan_index, vector.begin() + argc) != model.operands) {
    fail("the operands differ from the model's: " + what);
  }
  std::vector<char*> others;
  for (char* element : original) {
    if (std::find(model.operands.begin(), model.operands.end(), element) == model.operands.end()) {
      others.push_back(element);
    }
  }
  if (std::vector<char*>(vector.begin(), vector.begin() + scan_index) != others) {
    fail("the options are not in their order before the operands: " + what);
  }

  // The pattern text and the context counts as the driver assembles them.
  PatternText pattern;
  std::string expected_pattern;
  bool given = false;
  int32_t before = 0, after = 0, expected_before = 0, expected_after = 0;
  auto grow = [](int32_t count, int digit) {
    const int64_t grown = int64_t{count} * 10 + digit;
    return grown > INT32_MAX ? INT32_MAX : static_cast<int32_t>(grown);
  };
  for (const Step& step : steps) {
    if ((step.value == 'e' || step.value == 'f') && step.argument != nullptr) {
      size_t length = std::strlen(step.argument);
      if (step.value == 'e') {
        append_expression(&pattern, step.argument);
      } else {
        FILE* file = std::fopen(pattern_file_name, "w");
        if (file == nullptr || std::fwrite(step.argument, 1, length, file) != length ||
            std::fclose(file) != 0) {
          fail("cannot write the pattern file");
        }
        append_pattern_file(&pattern, pattern_file_name);
        if (length > 0 && step.argument[length - 1] == '\n') --length;
      }
      // An empty file adds nothing, not even the separator.
      if (given && (step.value == 'e' || step.argument[0] != '\0')) expected_pattern += '\n';
      expected_pattern.append(step.argument, length);
      given = true;
    } else if (step.value >= '0' && step.value <= '9') {
      before = append_count_digit(before, step.value - '0');
      after = append_count_digit(after, step.value - '0');
      expected_before = grow(expected_before, step.value - '0');
      expected_after = grow(expected_after, step.value - '0');
    } else if ((step.value == 'A' || step.value == 'B') && step.argument != nullptr) {
      const int32_t count = convert_count(step.argument);
      if (count != model_count(step.argument)) {
        fail("count of \"" + printable(step.argument) + "\" is " + std::to_string(count));
      }
      // The driver ends with its usage text at a negative count.
      if (count < 0) break;
      (step.value == 'A' ? after : before) = count;
      (step.value == 'A' ? expected_after : expected_before) = count;
    }
  }
  const std::string assembled(pattern.text == nullptr ? "" : pattern.text, pattern.length);
  if (assembled != expected_pattern || (pattern.given != 0) != given) {
    fail("assembled pattern \"" + printable(assembled) + "\", expected \"" +
         printable(expected_pattern) + "\": " + what);
  }
  if (before != expected_before || after != expected_after) {
    fail("context counts " + std::to_string(before) + "/" + std::to_string(after) + ", expected " +
         std::to_string(expected_before) + "/" + std::to_string(expected_after) + ": " + what);
  }
  std::free(pattern.text);
  return 0;
}
