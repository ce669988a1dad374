// Text and lists that a value carries rarely, kept behind one pointer: empty,
// they cost a pointer where a std::string or std::vector costs three words,
// which every message of a long conversation would pay. They read as the
// std::string or std::vector they stand in for; copies are deep.
#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qm {

// Two states mean empty: no string at all, and an allocated string of length zero, which edit()
// can leave behind. Reads go through str(), which covers both, so callers can't tell them apart.
class RareText {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using const_iterator = std::string::const_iterator;
  static constexpr size_type npos = std::string::npos;

  RareText() = default;
  // Testing o.empty() rather than the pointer avoids dereferencing null and also drops an
  // allocated but empty string from the copy.
  RareText(const RareText& o) : p_(o.empty() ? nullptr : std::make_unique<std::string>(*o.p_)) {}
  // The moved-from text is left with a null pointer, so it reliably reads as empty.
  RareText(RareText&&) noexcept = default;
  RareText(std::string s) { assign(std::move(s)); }       // NOLINT: stands in for a string
  RareText(std::string_view s) { assign(std::string(s)); }  // NOLINT: stands in for a string
  // s must not be null, as for std::string itself.
  RareText(const char* s) { assign(std::string(s)); }       // NOLINT: stands in for a string
  RareText& operator=(const RareText& o) {
    if (this != &o) p_ = o.empty() ? nullptr : std::make_unique<std::string>(*o.p_);
    return *this;
  }
  RareText& operator=(RareText&&) noexcept = default;
  RareText& operator=(std::string s) {
    assign(std::move(s));
    return *this;
  }
  // The view is copied into a new string before the old one is replaced, so it may point into this
  // very text, as when cutting off a prefix.
  RareText& operator=(std::string_view s) { return *this = std::string(s); }
  RareText& operator=(const char* s) { return *this = std::string(s); }

  // The reference lasts until the text is assigned, cleared, taken or moved from; for a text
  // without a string it refers to the shared empty one.
  const std::string& str() const { return p_ ? *p_ : none(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as the string it holds
  operator std::string_view() const { return str(); }     // NOLINT: reads as the string it holds
  // The text to change in place.
  std::string& edit() {
    // This allocates even if the caller then writes nothing, so use str() for reading.
    if (!p_) p_ = std::make_unique<std::string>();
    return *p_;
  }
  // The text, leaving this empty.
  std::string take() {
    std::string out = p_ ? std::move(*p_) : std::string();
    // Dropping the string as well frees its block and returns to the cheap empty state.
    p_.reset();
    return out;
  }

  bool empty() const { return !p_ || p_->empty(); }
  size_type size() const { return p_ ? p_->size() : 0; }
  size_type length() const { return size(); }
  // Never null: an empty text gives the shared empty string's terminated buffer.
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  const_iterator begin() const { return str().begin(); }
  const_iterator end() const { return str().end(); }
  // The text must not be empty for front() and back(). Indexing at size() is allowed and gives
  // '\0', so t[0] works on an empty text.
  char front() const { return str().front(); }
  char back() const { return str().back(); }
  char operator[](size_type i) const { return str()[i]; }
  template <class... A>
  size_type find(A&&... a) const {
    return str().find(std::forward<A>(a)...);
  }
  template <class... A>
  size_type rfind(A&&... a) const {
    return str().rfind(std::forward<A>(a)...);
  }
  template <class... A>
  std::string substr(A&&... a) const {
    // As with std::string, a start beyond size() throws std::out_of_range; start 0 is fine on an
    // empty text.
    return str().substr(std::forward<A>(a)...);
  }
  bool starts_with(std::string_view s) const { return str().starts_with(s); }
  bool ends_with(std::string_view s) const { return str().ends_with(s); }
  bool contains(std::string_view s) const { return str().find(s) != npos; }

  // Unlike std::string::clear, this gives the storage back, so appending afterwards allocates
  // anew.
  void clear() { p_.reset(); }
  void swap(RareText& o) noexcept { p_.swap(o.p_); }
  RareText& operator+=(std::string_view s) {
    // Appending nothing must not allocate a string for a text that has none.
    if (!s.empty()) edit() += s;
    return *this;
  }
  RareText& operator+=(const std::string& s) { return *this += std::string_view(s); }
  RareText& operator+=(const char* s) { return *this += std::string_view(s); }
  RareText& operator+=(char c) {
    edit() += c;
    return *this;
  }
  RareText& append(std::string_view s) { return *this += s; }

  // Comparing contents makes a text without a string equal to one whose string is empty.
  friend bool operator==(const RareText& a, const RareText& b) { return a.str() == b.str(); }
  friend bool operator==(const RareText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const RareText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const RareText& a, const char* b) { return a.str() == b; }
  friend std::strong_ordering operator<=>(const RareText& a, const RareText& b) { return a.str() <=> b.str(); }
  // std::string's operator+ is a template, and template deduction ignores the conversions above,
  // so these pairings are spelled out.
  friend std::string operator+(const RareText& a, std::string_view b) { return a.str() + std::string(b); }
  friend std::string operator+(const RareText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const RareText& a, const char* b) { return a.str() + b; }
  friend std::string operator+(std::string_view a, const RareText& b) { return std::string(a) + b.str(); }
  friend std::string operator+(const std::string& a, const RareText& b) { return a + b.str(); }
  friend std::string operator+(const char* a, const RareText& b) { return a + b.str(); }
  friend std::ostream& operator<<(std::ostream& o, const RareText& t) { return o << t.str(); }

 private:
  // One empty string serves all texts without their own. It is const because a change would show
  // up in all of them.
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }
  // An empty s becomes a null pointer, so constructing or assigning from an empty string stores
  // nothing on the heap.
  void assign(std::string s) { p_ = s.empty() ? nullptr : std::make_unique<std::string>(std::move(s)); }

  std::unique_ptr<std::string> p_;
};

// Keeps the same two empty states as RareText, for a vector. Whole-list reads fall back to none(),
// while element access goes straight to the vector and so needs a list that has elements.
template <class T>
class RareList {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  RareList() = default;
  RareList(const RareList& o) : p_(o.empty() ? nullptr : std::make_unique<std::vector<T>>(*o.p_)) {}
  RareList(RareList&&) noexcept = default;
  RareList(std::vector<T> v) { assign(std::move(v)); }                    // NOLINT: stands in for a vector
  // The elements are copied, since an initializer_list gives const access to them.
  RareList(std::initializer_list<T> v) { assign(std::vector<T>(v)); }    // NOLINT: stands in for a vector
  RareList& operator=(const RareList& o) {
    // The new vector is complete before the old one is released, so a copy that throws leaves this
    // list as it was.
    if (this != &o) p_ = o.empty() ? nullptr : std::make_unique<std::vector<T>>(*o.p_);
    return *this;
  }
  RareList& operator=(RareList&&) noexcept = default;
  RareList& operator=(std::vector<T> v) {
    assign(std::move(v));
    return *this;
  }
  RareList& operator=(std::initializer_list<T> v) { return *this = std::vector<T>(v); }

  // The reference is good until the list is assigned, cleared, taken or moved from, and must not
  // be kept across those.
  const std::vector<T>& get() const { return p_ ? *p_ : none(); }
  operator const std::vector<T>&() const { return get(); }  // NOLINT: reads as the vector it holds
  // The list to change in place.
  std::vector<T>& edit() {
    // From here on the list owns a vector, even if it stays empty; clear() goes back to none.
    if (!p_) p_ = std::make_unique<std::vector<T>>();
    return *p_;
  }
  // The list, leaving this empty.
  std::vector<T> take() {
    std::vector<T> out = p_ ? std::move(*p_) : std::vector<T>();
    // Without the reset, the emptied vector would stay allocated behind the pointer.
    p_.reset();
    return out;
  }

  bool empty() const { return !p_ || p_->empty(); }
  size_type size() const { return p_ ? p_->size() : 0; }
  // On a list with no vector these come from the shared empty one, unlike the non-const pair
  // below, so take both ends of a range from the same kind of access.
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  // An empty list has no vector: its iterators are the null ones, equal.
  iterator begin() { return p_ ? p_->begin() : iterator(); }
  iterator end() { return p_ ? p_->end() : iterator(); }
  // There is no fallback here: i must be below size(), which also guarantees that the vector
  // exists.
  const T& operator[](size_type i) const { return (*p_)[i]; }
  T& operator[](size_type i) { return (*p_)[i]; }
  const T& front() const { return p_->front(); }
  T& front() { return p_->front(); }
  const T& back() const { return p_->back(); }
  T& back() { return p_->back(); }

  // This frees the vector, where std::vector::clear would keep its capacity. References and
  // iterators into the list end here.
  void clear() { p_.reset(); }
  void reserve(size_type n) {
    // reserve(0) leaves an empty list without a vector; a larger n allocates one while size()
    // stays 0.
    if (n > 0) edit().reserve(n);
  }
  void push_back(const T& v) { edit().push_back(v); }
  void push_back(T&& v) { edit().push_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return edit().emplace_back(std::forward<A>(a)...);
  }
  // pos is end() of an empty list, which has no vector yet.
  template <class It>
  iterator insert(const_iterator pos, It first, It last) {
    // edit() is evaluated before the arguments, so p_ is set by the time p_->end() is read. The
    // given pos is a null iterator that belongs to no vector and can't be passed on.
    if (!p_) return edit().insert(p_->end(), first, last);
    return p_->insert(pos, first, last);
  }
  // Erasing the last element leaves an allocated, empty vector, which empty() and equality treat
  // like none.
  iterator erase(const_iterator pos) { return p_->erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return p_->erase(first, last); }

  // Through get(), a list without a vector equals one whose vector is empty.
  friend bool operator==(const RareList& a, const RareList& b) { return a.get() == b.get(); }
  friend bool operator==(const RareList& a, const std::vector<T>& b) { return a.get() == b; }

 private:
  static const std::vector<T>& none() {
    static const std::vector<T> empty;
    return empty;
  }
  // v.empty() is tested before the move, and an empty vector is stored as null.
  void assign(std::vector<T> v) { p_ = v.empty() ? nullptr : std::make_unique<std::vector<T>>(std::move(v)); }

  std::unique_ptr<std::vector<T>> p_;
};

}  // namespace qm

template <>
struct fmt::formatter<qm::RareText> : fmt::formatter<std::string_view> {
  // Parsing is inherited from the string_view formatter, so width and alignment work: "{:>5}" pads
  // "ab" to five columns. The context is a template parameter so that other output contexts fit
  // too.
  template <class Ctx>
  auto format(const qm::RareText& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(t.str()), ctx);
  }
};
