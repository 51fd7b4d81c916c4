#pragma once
// The model-facing descriptors of the calculator and office-file tools. Fixed
// texts; the office worker that carries the calls out lives beside them.

#include <string_view>
#include <vector>

#include "core/tools/schema_family.hpp"

namespace native_office {

// The note every office descriptor ends with, word for word.
inline constexpr std::string_view kOfficeNote =
    "Files are in the user's Documents/Tavlinor folder; path/source are relative to it (e.g. reports/sales.xlsx; "
    "an attachment's path is given with it). Never overwrites: a taken name gets ' (2)', edits write a new file (by "
    "default the name plus an 'edited' suffix) and keep the original. The result has verified (file reopened and "
    "checked) and path; tell the user the file name and any problems honestly.";

// Four families, in this order: calculator, spreadsheets, presentations,
// documents. Never fails.
std::vector<native_agent_core::schema::Family> descriptors();

}  // namespace native_office
