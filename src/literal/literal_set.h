// The literal set: finds the leftmost (and, at that start, longest) occurrence of any of a set of
// keywords, using skip tables and a trie that holds every keyword reversed.
//
// A set lives in three stages: keywords are added (literal_set_add), the set is prepared once
// (literal_set_prepare), and then it is searched any number of times (literal_set_search). A set
// holding exactly one keyword and no fold table is searched with a skip loop over that one string;
// every other set is searched by matching backwards through the trie from candidate end positions
// that the shift table lets through. Accelerators run ahead of either method: for one keyword a
// two-byte vector test of candidate ends; for a set of at most 64 distinct keywords the packed
// search, which tests fingerprints of the keywords' first bytes at many starts at once and finds
// the occurrence itself; for larger sets a hashed filter of the last bytes before each candidate
// end, beside which a vector pass finds the ends of a few keywords of one or two bytes. Each hands
// over to the method's own scan when its candidates keep failing. A set of one keyword, and one
// with the packed search, also counts the lines that hold an occurrence by vector
// (literal_set_count_lines), for the matchers' counts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/line_bytes.h"
#include "base/vector_level.h"
#include "literal/chunk_arena.h"
#include "literal/single_scan.h"

namespace dorv {

struct TrieLink;

// One trie node per distinct suffix of a keyword: the node at depth d stands for the last d bytes
// of some keyword.
struct TrieNode {
  // 0 when no keyword equals this node's suffix, else 2 * k + 1 where k is the index (0-based, in
  // order of adding) of the first keyword added that equals it.
  int64_t accept_code;
  TrieLink* links;       // root of this node's link tree; null for a leaf
  TrieNode* parent;      // the node one byte shorter; null for the root
  TrieNode* queue_next;  // next node in breadth-first order (set by preparation)
  // The deepest node whose label path is a proper suffix of this node's label path (the root when
  // there is none; null for the root itself). Set by preparation.
  TrieNode* fail;
  size_t depth;      // length of this node's suffix; 0 for the root
  size_t shift;      // how far the candidate end may move after a walk that stopped here
  size_t max_shift;  // bound on shift from the nodes where keywords end
};

// A link tree holds at most 256 labels, and an AVL tree of 256 members is at most 11 levels high;
// walks of a link tree keep their paths in arrays of that bound.
constexpr int kMaxLinkTreeHeight = 11;

// One trie edge, a member of its parent node's height-balanced search tree ordered by label.
struct TrieLink {
  TrieLink* left;       // links with smaller labels
  TrieLink* right;      // links with larger labels
  TrieNode* child;      // the node this edge leads to
  unsigned char label;  // the byte on this edge, after folding
  signed char balance;  // height of right subtree minus height of left: -1, 0 or +1
};

// Sixteen bytes handled as one value; operations act on every byte at once.
using ByteVector = unsigned char __attribute__((vector_size(16)));

// The probes the prefilter holds: one, for the single keyword.
constexpr int kMaxFilterProbes = 1;

// The single keyword's ending as the prefilter sees it: it passes at a candidate end e when the
// two bytes the filter tests there each pass (byte | or_mask) == value. The vectors repeat one
// byte in every lane.
struct FilterProbe {
  ByteVector or_mask[2];
  ByteVector value[2];
};

// The packed search of a trie set with at most kMaxPackedKeywords distinct keywords: it tests
// kPackedPlaces bytes from every candidate start against fingerprints of the keywords' first
// bytes, sixteen, thirty-two or sixty-four starts a step, and compares each start that passes with
// just the keywords that can begin there. Starts are tried in increasing order and all keywords of
// the passing buckets at each, so the first start with an occurrence gives the leftmost, and the
// longest there, without the trie.
//
// The keywords (after folding, one per distinct text) are spread over eight buckets, one each
// while there are at most eight. Per tested place j (front[j] bytes after the start, less than
// min_length), bit k of low[j][n] (high[j][n]) is set when some keyword in bucket k lets a byte
// whose low (high) four bits are n through there; a start passes when some bit survives the
// lookups of all places. bucket_bits[j][b] is low[j][b & 15] & high[j][b >> 4], the same test one
// byte at a time.
constexpr int kPackedPlaces = 3;
constexpr int kMaxPackedKeywords = 64;
constexpr int kPackedBuckets = 8;

// One keyword of the packed search. Its first eight bytes (fewer when it is shorter), read as the
// word packed_word makes of the text from a start, are there when (word | or_mask) == value; bytes
// past its length are all ones in both.
struct PackedKeyword {
  uint64_t or_mask;
  uint64_t value;
  const unsigned char* text;  // its bytes after folding, in text order
  size_t length;
  const TrieNode* node;  // its accepting node, which gives its index
  // The word test alone decides: the keyword has at most eight bytes, and the bytes that pass
  // each of its byte tests are just those that fold to its byte.
  bool word_decides;
};

struct PackedFilter {
  int keyword_count;  // 0 when the set is searched without it
  bool line_bound;    // no keyword holds a byte that a newline matches
  VectorLevel level;  // the lookups' width, chosen at preparation
  size_t front[kPackedPlaces];
  ByteVector low[kPackedPlaces];
  ByteVector high[kPackedPlaces];
  unsigned char bucket_bits[kPackedPlaces][256];
  // The keywords of bucket k are keywords[bucket_first[k]] up to keywords[bucket_first[k + 1]].
  unsigned char bucket_first[kPackedBuckets + 1];
  PackedKeyword keywords[kMaxPackedKeywords];
};

// The short-keyword pass of a set whose gram filter leaves out its keywords of one and two bytes:
// it tests the last two bytes before every candidate end (place 0 the one before the last, place 1
// the last) against fingerprints of those keywords, as the packed search tests its places. The at
// most kMaxShortKeywords distinct short keywords are spread over eight buckets, one each while
// there are at most eight, so that a lone keyword of one or two bytes is tested exactly. Bit k of
// low[j][n] (high[j][n]) is set when a keyword of bucket k lets a byte whose low (high) four bits
// are n through at place j; a one-byte keyword lets every byte through at place 0. The sixteen
// entries are repeated four times, so that each 128-bit lane of a vector of any width loads its
// own copy. bucket_bits is the same test a byte at a time.
constexpr int kMaxShortKeywords = 16;

struct ShortFilter {
  int keyword_count;  // 0 when the set has no such pass
  VectorLevel level;  // the lookups' width, chosen at preparation
  unsigned char low[2][64];
  unsigned char high[2][64];
  unsigned char bucket_bits[2][256];
};

// How the gram filter reads a byte: as it is; with bit 0x20 set, which serves a fold table that
// only folds bytes differing in that bit (such as the case of ASCII letters), at the price of a
// few more candidates; or through the fold table.
enum class GramView : unsigned char { raw, case_bit, folded };

// The accelerators of a prepared set. The single keyword's prefilter tests the bytes back[0] and
// back[1] places before a candidate end's last byte (0 is that byte itself), and the keyword passes
// its probe at each end where it ends, so an end that fails can be skipped.
struct CandidateFilter {
  int probe_count;  // 1 for a single keyword, else 0
  bool masked;      // some probe has a nonzero or_mask
  size_t back[2];   // both less than the set's min_length
  FilterProbe probes[kMaxFilterProbes];
  // For a trie set without the packed search whose keywords are not all one byte long: a byte
  // per hash of gram_length bytes (see gram_hash), under folding as gram_view says. Bit 0 is set
  // for the last gram_length bytes of every long keyword, bit 1 for its gram_length bytes that end
  // gram_pair bytes earlier (but see gram_step). Long keywords are those of two bytes or more, or
  // of three bytes or more when the short-keyword pass finds the others. Null when there is no
  // such filter.
  const unsigned char* gram_table;
  size_t gram_length;  // 2 to 4
  // 0 when only the last bytes are looked up; else 1 to 4. gram_length + gram_pair is at most the
  // length of the shortest long keyword.
  size_t gram_pair;
  // 1 when the grams before every end are looked up. Else 2 or 4, gram_pair is 0 and no keyword is
  // left to gram_short: only every gram_step-th end is looked up, and bit k of an entry marks a
  // gram that ends k bytes before the end of a long keyword, whose length is at least
  // gram_length + gram_step - 1.
  size_t gram_step;
  GramView gram_view;
  // The gram scan hands over to the trie scan after one failed candidate for every this many bytes
  // passed (see scan_candidates): fewer when the tail index makes a failed candidate cheap.
  size_t gram_bytes_per_reject;
  // With gram_table and without the short-keyword pass: whether some keyword is one byte long, and
  // 1 for each byte that folds to such a keyword. Those keywords take no part in the grams; an end
  // at such a byte passes.
  bool gram_has_short;
  unsigned char gram_short[256];
  // With gram_table: the pass that finds the keywords the grams leave out, ahead of the grams.
  ShortFilter short_pass;
  PackedFilter packed;
};

// The gram filter's table has 2 to this power entries.
constexpr int kGramHashBits = 17;

// The table index of the gram whose bytes, first to last, make key (first in the high byte).
inline uint32_t gram_hash(uint32_t key) {
  return (key * 0x9E3779B1u) >> (32 - kGramHashBits);
}

// One keyword of the tail index, read from its last byte back: bytes[0] is its last byte after
// folding, bytes[length - 1] its first.
struct TailEntry {
  // Its first kTailHeadBytes bytes as TailEntry reads them (fewer when it is shorter), kept here so
  // that most comparisons read nothing else.
  unsigned char head[8];
  const unsigned char* bytes;
  const TrieNode* node;  // its accepting node, which gives its index
  uint32_t length;
  // The entry of the longest keyword in the same bucket that this one ends with, or kNoShorterTail.
  uint32_t shorter;
};

constexpr uint32_t kNoShorterTail = UINT32_MAX;
constexpr size_t kTailHeadBytes = sizeof(TailEntry::head);

// The tail index of a gram-filtered set all of whose keywords are at least key_length bytes long:
// a flat replacement of the backward trie walk at a candidate end. The keywords are hashed into
// buckets by their last key_length bytes; the entries of bucket h are entries[bucket_first[h]] up
// to entries[bucket_first[h + 1]], sorted by their bytes as TailEntry reads them. The keywords
// ending at a candidate end are then those entries of its bucket that are prefixes of the text read
// backwards from there, and the longest of them is the last entry not above that text or one of
// the entries its shorter links lead to.
struct TailIndex {
  size_t key_length;  // 0 when the set has no tail index
  int hash_bits;
  const uint32_t* bucket_first;
  const TailEntry* entries;
};

// A keyword as it was added, kept for the tail index while its text is at hand: its node and,
// right after this header, its length bytes after folding, last byte first.
struct KeywordRecord {
  KeywordRecord* next;  // the distinct keyword added before this one
  const TrieNode* node;
};

// The tail index's bucket of the key made of a keyword's last bytes (its first byte in the high
// byte), for 2 to the power bits buckets.
inline uint32_t tail_hash(uint32_t key, int bits) {
  return static_cast<uint32_t>((uint64_t{key} * 0x9E3779B97F4A7C15u) >> (64 - bits));
}

struct LiteralSet {
  ChunkArena arena;  // source of every node, link and the single keyword's copy
  // Source of the keyword records and the tail index, apart from the nodes so that a trie walk
  // finds them packed together.
  ChunkArena record_arena;
  int64_t keyword_count;  // successful adds, duplicates included
  TrieNode* trie_root;    // the empty suffix
  size_t min_length;      // shortest keyword; SIZE_MAX while there is none
  size_t max_length;      // longest keyword; 0 while there is none
  // Indexed by a raw text byte: how far the candidate end may move when that byte lies at it;
  // 0 when the byte can end a keyword (every byte when the set holds an empty keyword).
  unsigned char shift_table[256];
  // Indexed by a raw text byte: the root's child for it (trie case only), else null.
  TrieNode* root_next[256];
  unsigned char* single_keyword;  // the one keyword in text order (single-keyword case), or null
  // Single-keyword case: distance from the keyword's last byte back to the previous occurrence of
  // that byte in it, or the keyword's length when there is none.
  size_t repeat_shift;
  // Maps each byte to the value it compares as; null means every byte is itself. Not owned: the
  // caller keeps it alive as long as the set.
  const unsigned char* fold_table;
  CandidateFilter filter;          // set by preparation
  KeywordRecord* keyword_records;  // the distinct keywords, the last one added first
  // The first keyword while it is the only one: its path is made in the trie only when a second
  // keyword comes or preparation needs the trie (literal_set_build_pending). Null otherwise.
  KeywordRecord* pending_keyword;
  TailIndex tails;         // set by preparation
  SingleScan single_scan;  // set by preparation for a set holding exactly one keyword
};

struct LiteralMatch {
  int32_t keyword_index;  // first keyword added that equals the occurrence (saturates at INT32_MAX)
  const char* match_start;
  size_t match_length;
};

// Creates an empty set that folds bytes through fold_table (or not at all when it is null). Returns
// null only when storage could not be obtained.
LiteralSet* literal_set_create(const unsigned char* fold_table);

// Adds a keyword of length bytes (any byte values; 0 allowed). Returns null, or "memory exhausted"
// when storage ran out (the set must then not be prepared or searched). Only before preparation.
const char* literal_set_add(LiteralSet* set, const char* text, size_t length);

// Computes the shift tables, failure links and per-node shifts after the last add. Called once;
// returns null (or an error text, which callers treat as fatal).
const char* literal_set_prepare(LiteralSet* set);

// Searches the size bytes at text (0 allowed) of a prepared set for the leftmost occurrence of any
// keyword and, among those starting there, the longest. Returns its start and fills *match when
// match is not null; returns null and leaves *match untouched when there is none. Reads no byte
// before text or at or after text + size.
const char* literal_set_search(LiteralSet* set, const char* text, size_t size, LiteralMatch* match);

// Counts, for a prepared set of one keyword without a newline, the lines of [*line, end) that
// hold it (with no word byte on the sides that sides names), by the vector line count; likewise
// for a set with the packed search whose keywords hold no newline. *line must be a line start.
// Leaves *line on the first line start it has not decided, which the caller then searches on its
// own: at once, returning 0, when the set has no such count at this vector level. Reads nothing
// before *line or at or after end.
int64_t literal_set_count_lines(const LiteralSet* set, const char** line, const char* end,
                                const WordSides& sides);

// Puts the pending first keyword into the trie, if there is one.
void literal_set_build_pending(LiteralSet* set);

// Releases every node, link and the set itself.
void literal_set_free(LiteralSet* set);

// The link labelled label in node's link tree, or null.
inline TrieLink* trie_find_link(const TrieNode* node, unsigned char label) {
  TrieLink* link = node->links;
  while (link != nullptr && link->label != label) {
    link = label < link->label ? link->left : link->right;
  }
  return link;
}

}  // namespace dorv
