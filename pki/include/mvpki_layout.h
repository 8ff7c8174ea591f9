/* Where an installation of libmvpki keeps its files, and the names by which
 * its loaders find them: libmvpki's own loaders of its companion libraries,
 * the service manager's loader of libmvpki, and setup, which installs them.
 * Plain C, so that every one of them can include it. */
#ifndef MVPKI_LAYOUT_H
#define MVPKI_LAYOUT_H

/* An installation's home holds the platform directory; the libraries are in
 * its "lib/" and the optional logger in its "mvpki/log/". */
#define MVPKI_PLATFORM_DIR "MVPKI5/Linux/x86_64/64"
#define MVPKI_LIB_SUBDIR "lib/"
#define MVPKI_LOG_SUBDIR "mvpki/log/"

#define MVPKI_LIB_FILE "libmvpki.so"
#define MVPKI_THREAD_LIB_FILE "libmvpki_thread.so"
#define MVOPENSSL_CRYPTO_LIB_FILE "libmvopenssl_crypto.so"
#define MVOPENSSL_SSL_LIB_FILE "libmvopenssl_ssl.so"
#define MVPKI_LOG_LIB_FILE "liblog_api.so"
#define MVPKI_LOG_CONFIG_FILE "mvpki_log.cfg"

/* The one export of each library that a loader looks up by name. */
#define MVPKI_GET_INTERFACE "mvpki_lib_get_interface"
#define MVPKI_THREADLIB_GET_INTERFACE "mvpki_threadlib_get_interface"
#define MVOPENSSL_CRYPTOLIB_GET_INTERFACE "mvopenssl_cryptolib_get_interface"
#define MVOPENSSL_SSLLIB_GET_INTERFACE "mvopenssl_ssllib_get_interface"

/* The numbers under which a loader asks a caller's file-name callback. */
#define MVPKI_LIBRARY_PKI 1
#define MVPKI_LIBRARY_CRYPTO 2
#define MVPKI_LIBRARY_SSL 3
#define MVPKI_LIBRARY_THREAD 4

/* The installation's home: the environment first, then what setup recorded
 * under HKEY_LOCAL_MACHINE. */
#define MVPKI_HOME_ENV "MVPKIHOME"
#define MVPKI_REGISTRY_KEY "SOFTWARE\\Morvane\\Shared\\MVPKI5"
#define MVPKI_REGISTRY_INSTALL_DIR "InstallDir"

/* Loader debug lines: on when MVPKI_INIT_DEBUG is set at all; into the file
 * MVPKI_INIT_DEBUG_FILE names only when MVPKI_INIT_DEBUG is "1". */
#define MVPKI_INIT_DEBUG_ENV "MVPKI_INIT_DEBUG"
#define MVPKI_INIT_DEBUG_FILE_ENV "MVPKI_INIT_DEBUG_FILE"

#endif /* MVPKI_LAYOUT_H */
