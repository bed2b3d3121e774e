// Long-lived services a Context owns, each made on first use by the code that defines it.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace kestal::support {

/// One default-constructed T per holder, made on the first Get<T>() and kept until the
/// holder goes. The holder lives as long as the run (main) or the test (TestContext), so a
/// test starts from fresh services by making a new context; nothing is process-wide.
class Services {
 public:
  template <typename T>
  T& Get() {
    std::lock_guard lock(mu_);
    std::shared_ptr<void>& slot = slots_[std::type_index(typeid(T))];
    if (!slot) {
      slot = std::make_shared<T>();
    }
    return *static_cast<T*>(slot.get());
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace kestal::support
