#pragma once
// How the windows are composed: on the GPU, or with Qt Quick's own software renderer where the only
// OpenGL is a software rasteriser.

namespace vostel::viewer {

// Call once the QApplication exists and before the first web view is made.
void choose_window_renderer();

}  // namespace vostel::viewer
