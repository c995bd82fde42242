# The scripts the backend puts into pages, compiled in.
qlm_embed_texts(qlm_platform_gtk ${CMAKE_CURRENT_LIST_DIR}
  "bridge.js:kBridgeJs:qlm_bridge_js.h"
  "link_announce.js:kLinkAnnounceJs:qlm_link_announce_js.h")
