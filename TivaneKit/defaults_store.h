#pragma once

// The user-defaults store as the kit's objects see it: one binary value per
// string key, kept across launches. The app backs it with its settings file;
// tests use the memory store.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tivane::kit {

class DefaultsStore {
 public:
  virtual ~DefaultsStore() = default;
  virtual std::optional<std::string> data(std::string_view key) const = 0;
  virtual void set(std::string_view key, std::string value) = 0;
  // Stores what `make` returns (nothing when it returns none). A store may
  // call it later and on another thread, so `make` owns what it reads; a
  // newer value for the key may then replace one not yet made, and the
  // key's values land in the order they were given. This one makes it now.
  virtual void setLater(std::string_view key, std::function<std::optional<std::string>()> make) {
    if (auto value = make()) set(key, std::move(*value));
  }
};

class MemoryDefaults final : public DefaultsStore {
 public:
  std::optional<std::string> data(std::string_view key) const override {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view key, std::string value) override {
    values_[std::string(key)] = std::move(value);
    ++writes_;
  }
  // How many times set() ran, so that callers can see a step wrote nothing.
  size_t writes() const { return writes_; }

 private:
  std::map<std::string, std::string> values_;
  size_t writes_ = 0;
};

}  // namespace tivane::kit
