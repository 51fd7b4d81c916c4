#pragma once
// The pin of an existing user file (every folder from "/" down to it held by
// descriptor and recorded metadata), for the tools that act on a file the user
// picked in a private review.

#include "features/workspace_files/existing_file_reveal_pin.hpp"
