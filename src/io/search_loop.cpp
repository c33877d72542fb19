// The search loop: refills the input buffer, hands the largest stretch of whole lines to the
// installed dialect, and carries the unfinished last line and the before-context lines across
// refills.
#include "io/search_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/diagnostics.h"
#include "base/search_options.h"
#include "io/input_buffer.h"
#include "io/line_output.h"
#include "matchers/matcher_table.h"

namespace dorv {

namespace {

// The start of the lines to keep for before-context at a refill: the start of the wanted-th line
// before limit, but never before data_begin nor before the end of the last printed line. On entry
// *kept_lines is the number of lines between data_begin and search_start (the context kept at the
// previous refill); on return, the number between the result and limit.
//
// The lines are walked back from limit only over the newly searched stretch; the older ones are
// only counted, and skipped forward from data_begin when some must go. So a huge count costs each
// byte one walk when it arrives and one when it is dropped, not one per refill while it is kept.
// This relies on where output_end can lie: none or data_begin (as the refill left it), or in the
// searched stretch (a line was printed since).
const char* kept_context_start(const char* search_start, const char* limit, int32_t wanted,
                               int32_t* kept_lines) {
  const char* const data_begin = input_buffer.data_begin;
  const bool printed_here = output_end != nullptr && output_end >= search_start;
  const char* const floor = printed_here ? output_end : search_start;
  const char* bp = limit;
  int32_t lines = 0;
  for (; lines < wanted && bp > floor; ++lines) bp = previous_line_start(floor, bp);
  if (lines < wanted && !printed_here) {
    // The walk stopped at search_start; the lines kept at the previous refill lie before it.
    const int32_t more = wanted - lines;
    bp = data_begin;
    for (int32_t dropped = *kept_lines - more; dropped > 0; --dropped) {
      bp = static_cast<const char*>(std::memchr(bp, '\n', static_cast<size_t>(limit - bp))) + 1;
    }
    lines += std::min(*kept_lines, more);
  }
  *kept_lines = lines;
  return bp;
}

}  // namespace

int64_t search_buffer(char* start, char* end) {
  const SearchOptions& options = search_options;
  const bool invert = options.invert_selection;
  // When nothing is printed, print_selected only counts the selected lines and records that a
  // group was seen, so the pattern's own count of the lines it matches does the same. Under -v
  // the selected lines are all the others, since the stretches between matching lines are
  // selected whole.
  if (count_pattern != nullptr && options.suppress_output) {
    int64_t count = count_pattern(start, static_cast<size_t>(end - start));
    if (invert) count = count_lines(start, end) - count;
    if (count != 0) {
      after_lines_due = options.context_after;
      group_seen = true;
    }
    return count;
  }
  int64_t count = 0;
  char* p = start;
  // An empty range holds no line, so the loop stops there even after a last line without a
  // newline; a line found at end is the empty remainder behind the final newline, never a line.
  while (p < end) {
    char* line_end = nullptr;
    char* line = execute_pattern(p, static_cast<size_t>(end - p), &line_end);
    if (line == nullptr || line == end) break;
    if (!invert) {
      print_selected(line, line_end, nullptr);
      ++count;
    } else if (p < line) {
      int64_t lines = 0;
      print_selected(p, line, &lines);
      count += lines;
    }
    p = line_end;
  }
  if (invert && p < end) {
    int64_t lines = 0;
    print_selected(p, end, &lines);
    count += lines;
  }
  return count;
}

int64_t search_file(int descriptor) {
  const SearchOptions& options = search_options;
  const int32_t context_kept = options.suppress_output ? 0 : options.context_before;
  InputBuffer& b = input_buffer;
  buffer_reset(descriptor);
  bytes_before_buffer = 0;
  newline_count = 0;
  after_lines_due = 0;
  output_end = nullptr;
  file_name_length = std::strlen(current_file_name);
  int64_t total = 0;
  size_t residue = 0;
  size_t keep = 0;
  // Whole lines kept for before-context, in front of the residue.
  int32_t kept_lines = 0;

  for (;;) {
    if (buffer_refill(keep) < 0) {
      report_error(current_file_name, errno);
      return total;
    }
    lines_counted_to = b.data_begin;
    // Kept across the refill only when the kept bytes begin exactly at the last printed line's end.
    if (output_end != nullptr) output_end = b.data_begin;
    if (static_cast<size_t>(b.data_end - b.data_begin) == keep) break;

    // The residue is searched again with its continuation; kept context lines are not. The
    // residue holds no newline, so only the new bytes are looked at for the last one.
    char* search_start = b.data_begin + keep - residue;
    char* fresh = b.data_begin + keep;
    void* last_newline = ::memrchr(fresh, '\n', static_cast<size_t>(b.data_end - fresh));
    char* limit = last_newline ? static_cast<char*>(last_newline) + 1 : search_start;
    residue = static_cast<size_t>(b.data_end - limit);

    if (search_start < limit) {
      total += search_buffer(search_start, limit);
      if (after_lines_due != 0 && !options.suppress_output) print_due_after_context(limit);
    }

    // Keep the lines that may still be printed as before-context, but none that was printed, and
    // none at all when no line is printed.
    const char* bp = kept_context_start(search_start, limit, context_kept, &kept_lines);
    if (output_end != bp) output_end = nullptr;

    keep = static_cast<size_t>(b.data_end - bp);
    bytes_before_buffer += (b.data_end - b.data_begin) - static_cast<ptrdiff_t>(keep);
    if (options.show_line_numbers) count_newlines_to(bp);
  }

  // The input's last line, which has no newline.
  if (residue != 0) {
    total += search_buffer(b.data_begin + keep - residue, b.data_end);
    if (after_lines_due != 0 && !options.suppress_output) print_due_after_context(b.data_end);
  }
  return total;
}

}  // namespace dorv
