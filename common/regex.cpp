#include "common/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace kestrove::common {

namespace {

// Backtracking budget per match call: far above what a sane pattern needs on
// a long line, low enough that a catastrophic one gives up in well under a
// second.
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;
constexpr uint32_t kHeapLimitKib = 256 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

// One JIT stack per thread, so that a shared pattern needs no lock.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct Holder {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    ~Holder() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Holder holder;
  return holder.stack;
}

bool is_limit_error(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT ||
         rc == PCRE2_ERROR_NOMEMORY;
}

// Match data reused by every match call of a thread: creating and freeing it
// per call costs more than a short match itself (grep matches line by line).
// It only ever grows; any pattern can use match data of any size.
class ThreadMatchData {
 public:
  ~ThreadMatchData() {
    if (md_) pcre2_match_data_free(md_);
  }
  pcre2_match_data* get(uint32_t pairs) {
    if (md_ && pairs_ >= pairs) return md_;
    pcre2_match_data* md = pcre2_match_data_create(pairs, nullptr);
    if (!md) return nullptr;
    if (md_) pcre2_match_data_free(md_);
    md_ = md;
    pairs_ = pairs;
    return md_;
  }
  // Gives back the memory a match that ran into a limit may have left in the
  // match data (the interpreter keeps its backtracking frames there).
  void release() {
    if (md_) pcre2_match_data_free(md_);
    md_ = nullptr;
    pairs_ = 0;
  }

 private:
  pcre2_match_data* md_ = nullptr;
  uint32_t pairs_ = 0;
};

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  uint32_t captures = 0;
  ~Impl() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }

  // One match attempt. Returns the pcre2_match code; fills m on success.
  int match(std::string_view subject, std::size_t start, uint32_t options, RegexMatch* m) const {
    // Match data per thread: the pattern may be used from several threads.
    thread_local ThreadMatchData tmd;
    pcre2_match_data* md = tmd.get(captures + 1);
    if (!md) return PCRE2_ERROR_NOMEMORY;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         options, md, mctx);
    if (is_limit_error(rc)) tmd.release();
    if (rc > 0 && m) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      const uint32_t pairs = pcre2_get_ovector_count(md);
      m->begin = ov[0];
      m->end = ov[1];
      m->groups.clear();
      for (uint32_t g = 1; g <= captures; ++g) {
        if (g < pairs && g < static_cast<uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET)
          m->groups.emplace_back(ov[2 * g], ov[2 * g + 1]);
        else
          m->groups.emplace_back(std::string_view::npos, std::string_view::npos);
      }
    }
    return rc;
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&& other) noexcept
    : impl_(std::move(other.impl_)), hit_limit_(other.hit_limit_.load(std::memory_order_relaxed)) {}
Regex& Regex::operator=(Regex&& other) noexcept {
  impl_ = std::move(other.impl_);
  hit_limit_.store(other.hit_limit_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view pattern, RegexOptions options,
                                    std::string* error) {
  uint32_t flags = 0;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.utf) flags |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.utf && options.ucp) flags |= PCRE2_UCP;
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &errcode, &erroffset, nullptr);
  if (!code) {
    if (error) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(errcode, buf, sizeof buf);
      *error = std::string(reinterpret_cast<const char*>(buf)) + " at offset " +
               std::to_string(erroffset);
    }
    return std::nullopt;
  }
  auto impl = std::make_unique<Impl>();
  impl->code = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->captures);
  // JIT is an optimisation only; the interpreter serves when it is missing.
  const bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  impl->mctx = pcre2_match_context_create(nullptr);
  if (!impl->mctx) {
    if (error) *error = "out of memory";
    return std::nullopt;
  }
  pcre2_set_match_limit(impl->mctx, kMatchLimit);
  pcre2_set_depth_limit(impl->mctx, kDepthLimit);
  pcre2_set_heap_limit(impl->mctx, kHeapLimitKib);
  if (jit) pcre2_jit_stack_assign(impl->mctx, thread_jit_stack, nullptr);
  return Regex(std::move(impl));
}

bool Regex::search(std::string_view subject) const { return find(subject).has_value(); }

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  hit_limit_.store(false, std::memory_order_relaxed);
  if (!impl_ || start > subject.size()) return std::nullopt;
  RegexMatch m;
  int rc = impl_->match(subject, start, 0, &m);
  if (rc > 0) return m;
  if (is_limit_error(rc)) hit_limit_.store(true, std::memory_order_relaxed);
  return std::nullopt;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  hit_limit_.store(false, std::memory_order_relaxed);
  std::vector<RegexMatch> out;
  if (!impl_) return out;
  std::size_t pos = 0;
  uint32_t options = 0;
  while (pos <= subject.size()) {
    RegexMatch m;
    int rc = impl_->match(subject, pos, options, &m);
    if (rc <= 0) {
      if (is_limit_error(rc)) hit_limit_.store(true, std::memory_order_relaxed);
      break;
    }
    // After an empty match, the next one may not be empty at the same place
    // (otherwise the loop would stand still).
    options = m.end == m.begin ? PCRE2_NOTEMPTY_ATSTART : 0;
    pos = m.end;
    out.push_back(std::move(m));
  }
  return out;
}

bool Regex::full_match(std::string_view subject) const {
  hit_limit_.store(false, std::memory_order_relaxed);
  if (!impl_) return false;
  int rc = impl_->match(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, nullptr);
  if (is_limit_error(rc)) hit_limit_.store(true, std::memory_order_relaxed);
  return rc > 0;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // A backslash before any ASCII character that is not a letter or digit
    // always stands for that character itself; NUL is written as \x00.
    if (u == 0) {
      out += "\\x00";
      continue;
    }
    const bool word = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                      u == '_' || u >= 0x80;
    if (!word && u > 0x20 && u < 0x7F) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kestrove::common
