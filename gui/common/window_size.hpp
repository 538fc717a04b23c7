#pragma once

// The size rules of the main window and its preview, kept as pure functions
// so they can be checked for any screen without one.

namespace tallyslip::gui {

inline constexpr int WINDOW_WIDTH = 390;
inline constexpr int WINDOW_HEIGHT = 1106;
inline constexpr int PREVIEW_WIDTH = 390;
inline constexpr int MAX_IMAGE_HEIGHT = 860;

struct WindowSize {
    int width;
    int height;
    int max_image_height;  // the largest preview height
    bool screen_too_small;
};

// 390 x 1106 with previews up to 860 high; on a screen lower than 1106
// pixels, 390 x (screen - 150) with previews up to screen - 396. A preview
// keeps at least 1 pixel and the window at least that much room, however
// low the screen.
WindowSize window_size_for_screen(int screen_height);

// The height of a w x h receipt in the preview: h * 390 / w truncated
// toward zero, capped at `max_image_height`. The width is always 390, so a
// tall receipt is squeezed, not cut.
int preview_height(int image_width, int image_height, int max_image_height);

}  // namespace tallyslip::gui
