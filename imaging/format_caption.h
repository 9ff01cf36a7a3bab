// The caption naming a picture's source format, as the viewer shows it.
#pragma once

#include <cstdint>
#include <string>

namespace tessary {

std::string FormatCaption(std::int32_t imageType, bool alpha);

}  // namespace tessary
