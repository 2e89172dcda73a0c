// Where a picture's time goes between the teacher's screen and a student's: with
// KALVORA_STAGE_TRACE naming a file, the capture and the encoder append a line per frame to it
// ("grab start_us=… end_us=…", "encode pts_us=… start_us=… end_us=… bytes=… key=…", times on
// the monotonic media clock), which the glass benchmark joins with what the receivers saw.
// Without the variable nothing is written and a note costs one load.
#pragma once

#include <cstdint>
#include <string_view>

namespace kalvora::runtime::StageTrace {

bool enabled();
// Appends `line` and a newline; whole lines, whatever thread notes them.
void note(std::string_view line);
// The media clock in microseconds, as the notes give their times.
std::uint64_t nowUs();

}  // namespace kalvora::runtime::StageTrace
