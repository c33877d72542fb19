// Must-string extraction: from a parsed token stream, one string that every match contains, and
// whether every match is exactly that string; plus the string and string-list operations it uses.
//
// Strings are NUL-terminated and heap-allocated with the plain allocator; "absent" is null. A
// string list is a heap array of owned strings ended by a null pointer; the empty list holds only
// the terminator. Nothing here is fatal: an operation that cannot allocate, or that would exceed
// the pass's work budget, returns absent, and the pass then gives up without a result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dfa/dfa.h"
#include "dfa/dfa_tuning.h"

namespace dorv {

// What is known about the strings one pending subexpression matches.
struct SubexprFacts {
  char** contains;    // every match contains each of these strings
  char* starts_with;  // every match begins with this (may be empty)
  char* ends_with;    // every match ends with this (may be empty)
  char* exactly;      // non-empty only when every match is exactly this
};

// s grown by t (a new string when s is absent; s itself when t is empty or absent). Absent when
// memory or the work budget runs out; s is then still valid and owned by the caller.
char* string_append(char* s, const char* t);

// A new copy of t, or absent.
char* string_duplicate(const char* t);

// The first place in haystack where needle occurs, or absent. An empty haystack contains
// nothing, not even the empty string. Linear in the two lengths, whatever the bytes.
const char* find_substring(const char* haystack, const char* needle);

// find_substring with both lengths known (neither string need be NUL-terminated): a needle longer
// than the haystack is refused at once, and the search itself is linear.
const char* find_substring_in(const char* haystack, size_t haystack_length, const char* needle,
                              size_t needle_length);

// The straightforward search, place by place, that find_substring replaces: quadratic at worst,
// kept as the reference for tests.
const char* find_substring_reference(const char* haystack, const char* needle);

// Releases p unless it is absent.
void release_if_set(void* p);

// Releases every string of the list (unless absent) and nulls its slots; the array is kept.
void string_list_clear(char** list);

// A new empty list, or absent.
char** string_list_new();

// Releases the list's strings and its array (unless absent).
void string_list_release(char** list);

// The list with the first n bytes of s added, unless they occur in a string already there; the
// strings of the list that occur in them are dropped. A list never holds a string that occurs in
// another of its strings. Absent when list is absent or on failure, in which case the list has
// been released.
char** string_list_add(char** list, const char* s, size_t n);

// A new list of the longest common substrings of a and b, one per place in a; absent when either
// is absent or on failure.
char** common_substrings(const char* a, const char* b);

// The list with every string of other added (string_list_add). Absent when either is absent or on
// failure, in which case list has been released; other is left alone.
char** string_list_add_all(char** list, char* const* other);

// A new list of the common substrings of every pair from l and r; absent when either is absent or
// on failure.
char** string_list_intersect(char* const* l, char* const* r);

// Makes all three strings empty (keeping their storage) and clears the contains list.
void facts_reset(SubexprFacts* f);

// 1 (the default): the pass joins texts known exactly without the general concatenation's list
// operations, and a run of bytes joined one by one ("ab" CONCAT "c" CONCAT ...) in one step,
// charging the work budget what the general joins would have charged, so that the answer is the
// same. 0: the reference, the general concatenation at every CONCAT.
extern int32_t must_string_exact_joins;

// The work budget of the next pass: MUST_STRING_WORK_BUDGET unless a test sets another. The
// work the last pass spent, which is the same whichever way texts are joined.
extern int64_t must_string_work_budget;
int64_t must_string_work_spent();

// Walks d's token stream once and, when it finds a non-empty string that every match contains,
// prepends one MustString (allocated with the plain allocator, as is its text) to d->must_list.
// When there is none, or only one of a single byte while words of three bytes and more would do,
// but the pattern holds an alternation (written with the bar or as several
// newline-separated patterns) that every match passes through and each of its alternatives has
// such a string, it prepends instead one MustString per alternative, in pattern order (unless
// there are more than MAX_INEXACT_ALTERNATIVE_STRINGS that are not exact): every match
// then contains one of them, and one marked exact is matched only by that very text (only when the
// alternation is the whole pattern). Gives up quietly, recording nothing, when memory or the work
// budget runs out.
void extract_must_strings(Dfa* d);

// Releases every MustString of d->must_list with its text and empties the list. The build uses it
// to drop must strings that came from a reading of the pattern other than the pattern's own.
void discard_must_strings(Dfa* d);

// The must strings of a case-folded pattern, built into d after d's own parse: taken from the
// lower-cased pattern parsed without folding into a scratch record, so that single letters stay
// single bytes, and kept only when that parse reads the pattern as the folded one did. Ends the
// process with "out of memory" when the lowered copy cannot be made.
void add_folded_must_strings(const char* pattern, size_t length, Dfa* d);

}  // namespace dorv
