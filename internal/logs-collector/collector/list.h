// The registry of followed pods: pod name -> the function that cancels the pod's context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace collector {

class List {
 public:
  // The registry as a whole can be locked, as the collection loop's shutdown walk does.
  void Lock() { mu.lock(); }
  void Unlock() { mu.unlock(); }
  void RLock() { mu.lock_shared(); }
  void RUnlock() { mu.unlock_shared(); }
  bool TryLock() { return mu.try_lock(); }
  bool TryRLock() { return mu.try_lock_shared(); }

  // Stores `f` under `name`, replacing (without calling) what was there.
  void Add(const std::string& name, std::function<void()> f);
  // The function registered for `name`, or an empty function.
  std::function<void()> Get(const std::string& name);
  // Calls the registered function, still under the lock, and forgets the name. `f` must not
  // call back into the registry.
  void Delete(const std::string& name);

  // Read under RLock by the shutdown walk.
  std::map<std::string, std::function<void()>> entry;

 private:
  std::shared_mutex mu;
};

std::unique_ptr<List> newList();

}  // namespace collector
