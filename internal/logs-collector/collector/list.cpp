/*
 * Keeps named callbacks in a map behind a reader-writer lock: lookups share the lock, while adding
 * and deleting hold it alone.
 */
#include "internal/logs-collector/collector/list.h"

#include <mutex>

namespace collector {

std::unique_ptr<List> newList() { return std::make_unique<List>(); }

void List::Add(const std::string& name, std::function<void()> f) {
  std::unique_lock lock(mu);
  entry[name] = std::move(f);
}

std::function<void()> List::Get(const std::string& name) {
  std::shared_lock lock(mu);
  auto it = entry.find(name);
  return it == entry.end() ? std::function<void()>() : it->second;
}

void List::Delete(const std::string& name) {
  std::unique_lock lock(mu);
  auto it = entry.find(name);
  if (it == entry.end()) return;
  // An entry can hold an empty function, and calling one would throw std::bad_function_call.
  if (it->second) it->second();
  entry.erase(it);
}

}  // namespace collector
