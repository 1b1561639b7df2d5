// Kinds of inspection a cluster can run; shared by the intents records that start or schedule one.
#pragma once

#include <string>

namespace intents::inspect {

// An open set: whatever text the producer wrote is carried unchanged.
using InspectType = std::string;

}  // namespace intents::inspect
