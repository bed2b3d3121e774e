/*
 * Prepares a temporary web/ folder and an API-token credential for hosting tests, and fills that
 * folder with files on request.
 */
#include "testing/partner_upload.h"

#include <fstream>

namespace kestal::testing {

// `web_` is built from `dir_`, so `dir_` must stay declared before it.
PartnerUploadTest::PartnerUploadTest(const std::string& project, const std::string& provider,
                                     const std::string& token)
    : web_(dir_.path() / project / "web"),
      creds_(identity::auth::ProviderCredentials{
          provider, std::string(identity::auth::kCredentialKindApiToken), token, "",
          std::nullopt}) {
  std::filesystem::create_directories(web_);
}

void PartnerUploadTest::Write(const std::string& rel, const std::string& content) const {
  const std::filesystem::path path = web_ / rel;
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps the bytes exact; an existing file is overwritten.
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace kestal::testing
