#pragma once

// Everything the headers declare is marked with this; the rest stays hidden.
#define TAVOPKG_API __attribute__((visibility("default")))
