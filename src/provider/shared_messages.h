// A message list that is never changed once made, shared by pointer: copying
// one costs a reference count, not the messages. It reads as a const vector
// and binds to `const std::vector<Message>&`; a caller that wants to change
// the list takes its own vector from it.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "provider/message.h"

namespace qm::provider {

class SharedMessages {
 public:
  using value_type = Message;
  using size_type = std::size_t;
  using const_iterator = std::vector<Message>::const_iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = std::vector<Message>::const_reverse_iterator;
  using reference = const Message&;
  using const_reference = const Message&;

  SharedMessages() = default;
  explicit SharedMessages(std::shared_ptr<const std::vector<Message>> list) : list_(std::move(list)) {}
  explicit SharedMessages(std::vector<Message> list)
      : list_(std::make_shared<const std::vector<Message>>(std::move(list))) {}

  const std::vector<Message>& get() const { return list_ ? *list_ : none(); }
  operator const std::vector<Message>&() const { return get(); }  // NOLINT: reads as the vector it shares
  const std::shared_ptr<const std::vector<Message>>& pointer() const { return list_; }

  size_type size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_iterator cbegin() const { return get().cbegin(); }
  const_iterator cend() const { return get().cend(); }
  const_reverse_iterator rbegin() const { return get().rbegin(); }
  const_reverse_iterator rend() const { return get().rend(); }
  const Message& operator[](size_type i) const { return get()[i]; }
  const Message& at(size_type i) const { return get().at(i); }
  const Message& front() const { return get().front(); }
  const Message& back() const { return get().back(); }
  const Message* data() const { return get().data(); }

  friend bool operator==(const SharedMessages& a, const std::vector<Message>& b) { return a.get() == b; }
  friend bool operator==(const SharedMessages& a, const SharedMessages& b) { return a.get() == b.get(); }

 private:
  static const std::vector<Message>& none() {
    static const std::vector<Message> kNone;
    return kNone;
  }

  std::shared_ptr<const std::vector<Message>> list_;
};

}  // namespace qm::provider
