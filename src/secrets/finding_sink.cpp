#include <algorithm>

#include "secrets/rule_table.h"
#include "secrets/vador_avaza.h"

namespace scrivette {

namespace {

bool IsNarrowStop(char c, int post_processor) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case ')': case ',':
    case ';': case ']': case '`': case '}':
      return true;
    case '#': case '/': case '?': case '@':
      return post_processor == 4;
    default:
      return false;
  }
}

// What may follow the value in a range that narrowing cuts: a closing
// quote and a terminator, and blanks. A longer tail means the operator was
// not the range's own (a "Proc-Type:" header inside a private key block), and
// cutting there would leave the rest of the secret in clear.
bool IsShortTail(std::string_view tail) {
  constexpr int kMaxTail = 3;
  int n = 0;
  for (char c : tail) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (++n > kMaxTail) return false;
  }
  return true;
}

}  // namespace

void VadorAvaza::FindingSink::Add(int rule_index, ptrdiff_t start, ptrdiff_t end) {
  start = std::max<ptrdiff_t>(start, 0);
  end = std::min<ptrdiff_t>(end, static_cast<ptrdiff_t>(text_.size()));
  if (start >= end) return;
  auto s = static_cast<size_t>(start), e = static_cast<size_t>(end);
  int post = rule_index >= 0 && rule_index <= 0xFFFF ? GetPostProcessor(static_cast<uint16_t>(rule_index)) : 0;
  if (post == 1) {
    AddGitIdentity(rule_index, s, text_.substr(s, e - s));
  } else if (post == 2) {
    AddCredentialUri(rule_index, s, text_.substr(s, e - s));
  } else {
    VadorAvazaFinding narrowed = NarrowFinding(text_, rule_index, s, e, post);
    if (narrowed.start < narrowed.end) Emit(std::move(narrowed));
  }
}

void VadorAvaza::FindingSink::AddFinal(int rule_index, ptrdiff_t start, ptrdiff_t end) {
  start = std::max<ptrdiff_t>(start, 0);
  end = std::min<ptrdiff_t>(end, static_cast<ptrdiff_t>(text_.size()));
  if (start >= end) return;
  Emit(rule_index, static_cast<size_t>(start), static_cast<size_t>(end));
}

void VadorAvaza::FindingSink::Emit(int rule_index, size_t start, size_t end) {
  Emit(VadorAvazaFinding{std::string(GetRuleId(static_cast<uint16_t>(rule_index))), start, end});
}

void VadorAvaza::FindingSink::Emit(VadorAvazaFinding finding) {
  destination_->push_back(std::move(finding));
  ++count_;
}

VadorAvazaFinding VadorAvaza::NarrowFinding(std::string_view text, int rule_index, size_t start,
                                           size_t end, int post_processor) {
  VadorAvazaFinding result{std::string(GetRuleId(static_cast<uint16_t>(rule_index))), start, end};
  auto empty = [&] {
    result.start = result.end = start;
    return result;
  };
  std::string_view r = text.substr(start, end - start);
  const size_t n = r.size();
  if (post_processor == 3) {
    size_t k = r.find_last_of("/\\");
    if (k == std::string_view::npos || k + 1 >= n) return empty();
    result.start = start + k + 1;
    return result;
  }
  if (r.find("://") != std::string_view::npos) return result;
  // The operator is whichever of "=" and ":" comes first: "key: a=b" keeps
  // "a=b", where preferring "=" would keep only "b" and leave "a=" in clear.
  size_t k = r.find_first_of("=:");
  if (k == std::string_view::npos || k == 0 || k + 1 == n) return result;
  // A prefix token is cut only at a separator that belongs to its prefix; an
  // "=" or ":" inside the token's body does not split the token.
  if (rule_index >= 0 && rule_index < secrets::kRuleCount) {
    const secrets::RuleRow& row = secrets::kRuleRows[rule_index];
    if (row.kind == secrets::RuleKind::kPrefixToken &&
        k >= secrets::kPrefixTokenRows[row.verifier].prefix_length) {
      return result;
    }
  }
  // Narrowing that leaves nothing keeps the raw range: a value that ends in
  // base64 padding ("abc==") would otherwise lose its mask altogether.
  size_t i = k + 1;
  while (i < n && (r[i] == ' ' || r[i] == '\t')) ++i;
  if (i >= n) return result;
  char q = r[i];
  if (q == '"' || q == '\'' || q == '`') {
    size_t open = i + 1;
    for (size_t j = open; j < n; ++j) {
      if (r[j] == q && (j == open || r[j - 1] != '\\')) {
        if (j == open) return result;
        if (post_processor == 0 && !IsShortTail(r.substr(j + 1))) return result;
        result.start = start + open;
        result.end = start + j;
        return result;
      }
    }
    size_t stop = n;
    while (stop > open && (r[stop - 1] == '\t' || r[stop - 1] == '\n' || r[stop - 1] == '\r' ||
                           r[stop - 1] == ' ')) {
      --stop;
    }
    if (stop <= open) return result;
    result.start = start + open;
    result.end = start + stop;
    return result;
  }
  while (i < n && (r[i] == '=' || r[i] == ':' || r[i] == '>')) ++i;
  while (i < n && (r[i] == ' ' || r[i] == '\t')) ++i;
  if (i >= n) return result;
  size_t j = i;
  while (j < n && !IsNarrowStop(r[j], post_processor)) ++j;
  if (j == i) return result;
  if (post_processor == 0 && !IsShortTail(r.substr(j))) return result;
  result.start = start + i;
  result.end = start + j;
  return result;
}

void VadorAvaza::FindingSink::AddGitIdentity(int rule_index, size_t offset, std::string_view r) {
  size_t lt = r.rfind('<');
  if (lt == std::string_view::npos) return;
  size_t at = r.find('@', lt);
  if (at == std::string_view::npos || at - lt < 2) return;
  size_t colon = r.rfind(':', lt);
  size_t name_start = colon == std::string_view::npos ? 0 : colon + 1;
  size_t name_end = lt;
  while (name_start < name_end && (r[name_start] == ' ' || r[name_start] == '\t')) ++name_start;
  while (name_end > name_start && (r[name_end - 1] == ' ' || r[name_end - 1] == '\t')) --name_end;
  if (name_start < name_end) Emit(rule_index, offset + name_start, offset + name_end);
  Emit(rule_index, offset + lt + 1, offset + at);
}

void VadorAvaza::FindingSink::AddCredentialUri(int rule_index, size_t offset, std::string_view r) {
  size_t sep = r.find("://");
  if (sep == std::string_view::npos) return;
  size_t u = sep + 3;
  size_t at = r.rfind('@');
  if (at == std::string_view::npos || at < u) at = r.size();
  size_t colon = r.substr(0, at).find(':', u);
  if (colon != std::string_view::npos) {
    if (colon > u) Emit(rule_index, offset + u, offset + colon);
    if (colon + 1 < at) Emit(rule_index, offset + colon + 1, offset + at);
  } else if (at > u) {
    Emit(rule_index, offset + u, offset + at);
  }
}

}  // namespace scrivette
