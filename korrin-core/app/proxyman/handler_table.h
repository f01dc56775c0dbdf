#pragma once
// The handlers of an inbound or outbound manager by tag. The table has no lock
// of its own: its manager guards it, and starts and closes the handlers it
// lists after letting go of that lock, since a handler's Start and Close run
// code of their own (listeners, fibers, devices) that may wait.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace korrin::app::proxyman {

template <class Handler>
class HandlerTable {
 public:
  using Ptr = std::shared_ptr<Handler>;

  // Stores h by its tag, or last among the untagged when the tag is empty;
  // false, and nothing changed, when the tag is already present.
  bool Add(Ptr h) {
    std::string tag = h->Tag();
    if (tag.empty()) {
      untagged_.push_back(std::move(h));
      return true;
    }
    return tagged_.emplace(std::move(tag), std::move(h)).second;
  }

  Ptr Find(const std::string& tag) const {
    auto it = tagged_.find(tag);
    return it == tagged_.end() ? nullptr : it->second;
  }

  // The tagged handler removed, or none when the tag is absent.
  Ptr Remove(const std::string& tag) {
    auto it = tagged_.find(tag);
    if (it == tagged_.end()) return nullptr;
    Ptr h = std::move(it->second);
    tagged_.erase(it);
    return h;
  }

  // The untagged handlers in insertion order, then the tagged ones.
  std::vector<Ptr> List() const {
    std::vector<Ptr> out = untagged_;
    for (const auto& [tag, h] : tagged_) out.push_back(h);
    return out;
  }

  // The tagged handlers, then the untagged ones: the order of starting and closing.
  std::vector<Ptr> TaggedFirst() const {
    std::vector<Ptr> out;
    out.reserve(tagged_.size() + untagged_.size());
    for (const auto& [tag, h] : tagged_) out.push_back(h);
    out.insert(out.end(), untagged_.begin(), untagged_.end());
    return out;
  }

  const std::unordered_map<std::string, Ptr>& Tagged() const { return tagged_; }

 private:
  std::vector<Ptr> untagged_;
  std::unordered_map<std::string, Ptr> tagged_;
};

}  // namespace korrin::app::proxyman
