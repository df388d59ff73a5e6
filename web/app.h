#pragma once
// What every page handler includes: the request it serves (request.h) and the ways it answers
// (render.h).

#include "web/render.h"
#include "web/request.h"
#include "web/view.h"
