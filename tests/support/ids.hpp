#pragma once
// Checked ids from the texts a test writes: each goes through its check, as
// an id from outside does, and a text the check refuses fails the test.

#include <string_view>

#include <gtest/gtest.h>

#include "base/id_validate.hpp"

namespace kiv::testing {

inline AgentId agent_id(std::string_view text) {
  auto id = validate_agent_id(text);
  if (!id) ADD_FAILURE() << "not an agent id: " << text;
  return std::move(id).value();
}

inline PerchId perch_id(std::string_view text) {
  auto id = validate_perch_id(text);
  if (!id) ADD_FAILURE() << "not a perch id: " << text;
  return std::move(id).value();
}

inline IdName id_name(std::string_view text) {
  auto id = validate_id_chars(text);
  if (!id) ADD_FAILURE() << "not a name of the id alphabet: " << text;
  return std::move(id).value();
}

}  // namespace kiv::testing
