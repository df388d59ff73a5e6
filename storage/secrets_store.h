#pragma once
// Local encryption of secrets and files with one key kept in the data folder (Fernet tokens).

namespace varnik::secrets_store {} // namespace varnik::secrets_store
