#pragma once

#include <string>

namespace orvik::tools
{

// The page's script "catalogue.js": window.ORVIK_CATALOGUE, every module
// type of the catalogue in table order with its entry and its parameter
// descriptors and, where a new module carries more than its values, its
// default resource. Numbers are written in their shortest exact form (floats as
// floats), so the page's value mapping starts from the very values the
// processor uses.
std::string buildPageCatalogue();

} // namespace orvik::tools
