// Settings of OpenCV, from the environment, that it cannot read.
#ifndef OPENCV_SETTINGS_H
#define OPENCV_SETTINGS_H

// OpenCV reads some of its settings as numbers (digits, with KB or MB
// after them for some) and throws, uncaught, on any other value, which
// aborts the program. The first of NAMES (a list ending with a null) whose
// value it could not read, or null: asked before OpenCV reads any of
// them.
const char *unreadable_opencv_setting(const char *const *names);

#endif
