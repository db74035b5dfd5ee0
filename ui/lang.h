// The dialog's texts by their offsets, kept beside the string table.
#pragma once

#include "res/texts.h"
