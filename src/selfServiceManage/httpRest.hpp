#pragma once
// The local self-service web server: static pages under /index and four JSON endpoints.

namespace morva::selfServiceManage {

// Task: serves until the process ends.
void Start();

}  // namespace morva::selfServiceManage
