#pragma once

// The states ui_gallery can show: a name and a function that builds the
// widget or window in that state. Each file of states registers its own with
// a static GalleryState object.

#include <functional>

class QString;
class QWidget;

namespace gallery {

using Factory = std::function<QWidget *()>;

struct GalleryState {
    GalleryState(const char *name, Factory make);
};

} // namespace gallery
