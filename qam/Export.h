#pragma once
// Classes whose type information must be shared across libraries (interfaces,
// data types, exceptions) carry QAM_EXPORT so dynamic_cast and catch work
// between a plug-in built with hidden visibility and its callers.
#define QAM_EXPORT __attribute__((visibility("default")))
