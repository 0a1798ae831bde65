# The update client. Where the update server is and the key its installers are signed with are
# fixed when the program is built.
set(QF_UPDATE_HOST "update.quillfen.example" CACHE STRING "Host name of the update server (port 4995)")
set(QF_UPDATE_PUBKEY "" CACHE STRING "Ed25519 public key (64 hex digits) that signs the installer; empty: never run it")
list(APPEND CORE_SOURCES update/u_update.cpp update/u_update.h)
set_source_files_properties(update/u_update.cpp PROPERTIES COMPILE_DEFINITIONS
    "QF_UPDATE_HOST=\"${QF_UPDATE_HOST}\";QF_UPDATE_PUBKEY=\"${QF_UPDATE_PUBKEY}\"")
