// The automaton module's syntax settings, bracket class names, checked memory operations and
// error hook.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/diagnostics.h"
#include "dfa/dfa_syntax.h"

namespace dorv {

uint32_t dfa_syntax_bits = 0;
int dfa_case_fold = 0;
int dfa_syntax_given = 0;
AutomatonErrorHook automaton_error_hook = nullptr;

void report_automaton_error(const char* message) {
  if (automaton_error_hook != nullptr) automaton_error_hook(message);
  report_fatal(message, 0);
}

// Bytes above 127 belong to no class: the classification is only consulted for 0..127.
int class_alpha(unsigned c) {
  return c <= 127 && (std::isupper(c) || std::islower(c));
}
int class_upper(unsigned c) {
  return c <= 127 && std::isupper(c);
}
int class_lower(unsigned c) {
  return c <= 127 && std::islower(c);
}
int class_digit(unsigned c) {
  return c <= 127 && std::isdigit(c);
}
int class_xdigit(unsigned c) {
  return c <= 127 && std::isxdigit(c);
}
int class_space(unsigned c) {
  return c <= 127 && std::isspace(c);
}
int class_punct(unsigned c) {
  return c <= 127 && std::ispunct(c);
}
int class_alnum(unsigned c) {
  return c <= 127 && (std::isupper(c) || std::islower(c) || std::isdigit(c));
}
int class_print(unsigned c) {
  return c <= 127 && std::isprint(c);
}
int class_graph(unsigned c) {
  return c <= 127 && (std::isupper(c) || std::islower(c) || std::isdigit(c) || std::ispunct(c));
}
int class_cntrl(unsigned c) {
  return c <= 127 && std::iscntrl(c);
}

const ClassNameRow class_name_table[] = {
    {":alpha:]", class_alpha}, {":upper:]", class_upper},   {":lower:]", class_lower},
    {":digit:]", class_digit}, {":xdigit:]", class_xdigit}, {":space:]", class_space},
    {":punct:]", class_punct}, {":alnum:]", class_alnum},   {":print:]", class_print},
    {":graph:]", class_graph}, {":cntrl:]", class_cntrl},   {nullptr, nullptr},
};

namespace {

// A zero byte count is a caller's bug, not exhaustion: stop loudly, in release builds too.
void require_nonzero(size_t n) {
  if (n == 0) {
    std::fputs("dfa: assertion failed: n != 0\n", stderr);
    std::abort();
  }
}

}  // namespace

void* checked_zeroed_alloc(size_t count, size_t size) {
  // calloc refuses an overflowing product; an empty request still yields a block.
  void* block = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (block == nullptr) report_automaton_error("Memory exhausted");
  return block;
}

void* checked_alloc(size_t n) {
  require_nonzero(n);
  void* block = std::malloc(n);
  if (block == nullptr) report_automaton_error("Memory exhausted");
  return block;
}

void* checked_resize(void* block, size_t n) {
  require_nonzero(n);
  void* moved = std::realloc(block, n);
  if (moved == nullptr) report_automaton_error("Memory exhausted");
  return moved;
}

}  // namespace dorv
