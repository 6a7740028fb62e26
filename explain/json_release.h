// nlohmann::json frees nested arrays and objects through a vector it allocates in its
// destructor, where std::bad_alloc ends the process. Emptied from the leaves up first, a
// value is freed without allocating.
#pragma once

#include <nlohmann/json.hpp>

template <class Json>
void release_json(Json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.template get_ref<typename Json::array_t&>();
    for (Json& item : items) release_json(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.template get_ref<typename Json::object_t&>();
    for (auto& member : members) release_json(member.second);
    members.clear();
  }
}

// Declared after the value it names, so that it runs first, on every way out of the scope.
template <class Json>
struct json_released {
  Json& value;
  explicit json_released(Json& released) : value(released) {}
  json_released(const json_released&) = delete;
  json_released& operator=(const json_released&) = delete;
  ~json_released() { release_json(value); }
};
