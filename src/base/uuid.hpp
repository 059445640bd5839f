#pragma once
// Random identifiers in the UUID text form.

#include <string>

namespace kiv {

// A random (version 4) UUID in lower case: xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
std::string random_uuid_v4();

}  // namespace kiv
