// OpenCV's settings from the environment, checked before OpenCV's own code reads
// them: a malformed one would make OpenCV throw while the library loads, where
// nothing catches it, and the process would abort. This works for the static
// OpenCV linked into this library; Debian's shared OpenCV loads, and reads them,
// before this library does.
#pragma once

// The message for the first malformed setting, or null when all are well formed.
// Restores the environment as it was (the check hid the malformed values from
// OpenCV's loading).
const char* malformed_opencv_setting();
