#include "storage/secrets_store.h"
