#include "transport/hook_output.hpp"

namespace kiv {

bool is_informational(std::string_view body) {
  return body.find("[WORKING_PERCH_NOTICE]") != std::string_view::npos;
}

}  // namespace kiv
