// What a lesson puts on the teacher's screen, painted from material made at run time so that the
// glass benchmark measures the console on pictures that cost the encoder what real ones do:
// photographs (smooth light with grain and hard edges), a dense page of Chinese and Latin text
// with a table, that kind of page scrolled a few lines every frame, and a moving picture with a
// camera pan, moving objects and sensor noise. Every picture carries the glass probe patch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kalvora::tools {

enum class Lesson { photo, text, scroll, video };

// Rows [top, bottom) of the new picture are those of the previous one moved up by `by` pixels
// (down when negative), as a scrolled page is: the painter can move them on the screen and send
// only the rows that came into view.
struct Scrolled {
    int top = 0;
    int bottom = 0;
    int by = 0;
};

std::optional<Lesson> lessonNamed(std::string_view name);

class LessonContent {
  public:
    LessonContent(Lesson lesson, int width, int height);
    ~LessonContent();
    LessonContent(const LessonContent&) = delete;
    LessonContent& operator=(const LessonContent&) = delete;

    // How often the picture changes, in microseconds: a slide or photo every quarter second,
    // scrolling and video at 30 frames a second.
    int intervalUs() const;
    // Paints change `change` (from 1) into `pixels` (width × height, 0xRRGGBB), probe included;
    // says which rows merely moved, when the change is a scroll.
    std::optional<Scrolled> paint(std::vector<std::uint32_t>& pixels, std::uint32_t change);

  private:
    struct Material;
    Lesson lesson_;
    int width_;
    int height_;
    std::unique_ptr<Material> material_;
};

}  // namespace kalvora::tools
