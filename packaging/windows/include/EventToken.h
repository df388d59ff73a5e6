#pragma once
// WebView2.h includes this header of the Windows SDK, which mingw-w64 lacks: the token an event
// registration hands back, to remove the handler with later.
typedef struct EventRegistrationToken {
  __int64 value;
} EventRegistrationToken;
