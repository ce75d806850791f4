# shellcheck shell=bash
# The libcurl of the agent's HTTP client, as the builds from Debian's curl source configure it
# (scripts/minimal-curl for the packages and the tests, scripts/loongarch-toolchain for the
# LoongArch sysroot), sourced by them.

# curl_feature_options: the configure options of curl's features, one word each: HTTP and HTTPS
# through OpenSSL, proxies, zlib and the threaded resolver; no other protocol, no CA bundle or path
# of its own (the CA fallback has it use OpenSSL's default store, the system's on Debian and RPM
# systems alike, which without it nothing would ask for, and every certificate would be refused).
# Every library that configure would take when it happens to be installed is named off, so that
# the build needs exactly what the agent links. Both builds hash this function's text into the
# names of their caches.
curl_feature_options() {
  echo --with-openssl --with-zlib --enable-http --enable-proxy --enable-threaded-resolver \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-ntlm-wb \
    --without-ca-bundle --without-ca-path --with-ca-fallback \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-nghttp2 \
    --without-librtmp --without-libssh2 --without-libssh --without-gssapi --without-libgsasl \
    --without-hyper --without-quiche --without-ngtcp2 --without-nghttp3 --without-msh3
}
