#pragma once

// What a user sees of a shown window that lays out its content in a screen
// fit (widgets/vane_screen_fit.h), checked from outside.

#include <gtest/gtest.h>

#include <QSize>

class QWidget;

namespace vanegui {

// The window, frame and all, lies inside its screen's available area; in
// each direction either its content has the designed extent and no scroll
// bar, or the window is as large as the room there (the available area less
// the frame) and its content scrolls. Scrolling where the design fits, or
// content cut or stretched without a scroll bar, fails. Lets the layouts
// that a new size asked for run first, as they do before the user sees it.
::testing::AssertionResult fitsItsScreen(const QWidget *window, const QSize &designed);

} // namespace vanegui
