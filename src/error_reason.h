// What an exception that ends a step of a program says, for its error line.
#ifndef ERROR_REASON_H
#define ERROR_REASON_H

#include <exception>

// OpenCV's own text for its errors, "out of memory" for memory that Qt or
// OpenCV could not have (std::bad_alloc), or what E says.
const char *reason_of(const std::exception &e);

#endif
