/* libgnutls.so.30 for the container image: rizuzov-server never turns TLS on (plain HTTP
 * behind a proxy), but Debian's libmicrohttpd is built with it and names the library, and
 * GnuTLS would bring p11-kit, nettle, hogweed, gmp, idn2, unistring, tasn1 and ffi along.
 * This stands in for it with the entry points libmicrohttpd imports, at their versions
 * (gnutls_stub.map): the library's set-up and tear-down succeed and do nothing; every other
 * call would mean TLS is in use after all and ends the process at once.
 * Built and checked by tools/make_image.sh; never installed anywhere else. */
#include <stdlib.h>

typedef void *(*gnutls_alloc_function)(size_t);

/* The library's allocator, which libmicrohttpd reads for its TLS buffers. */
gnutls_alloc_function gnutls_malloc = malloc;

int gnutls_global_init(void) { return 0; }
void gnutls_global_deinit(void) {}

#define NO_TLS(name) \
  void name(void) { abort(); }
NO_TLS(gnutls_alpn_set_protocols)
NO_TLS(gnutls_bye)
NO_TLS(gnutls_certificate_allocate_credentials)
NO_TLS(gnutls_certificate_free_credentials)
NO_TLS(gnutls_certificate_server_set_request)
NO_TLS(gnutls_certificate_set_dh_params)
NO_TLS(gnutls_certificate_set_retrieve_function2)
NO_TLS(gnutls_certificate_set_retrieve_function3)
NO_TLS(gnutls_certificate_set_x509_key_mem)
NO_TLS(gnutls_certificate_set_x509_key_mem2)
NO_TLS(gnutls_certificate_set_x509_trust_mem)
NO_TLS(gnutls_cipher_get)
NO_TLS(gnutls_credentials_set)
NO_TLS(gnutls_deinit)
NO_TLS(gnutls_dh_params_deinit)
NO_TLS(gnutls_dh_params_import_pkcs3)
NO_TLS(gnutls_dh_params_init)
NO_TLS(gnutls_handshake)
NO_TLS(gnutls_init)
NO_TLS(gnutls_priority_deinit)
NO_TLS(gnutls_priority_init)
NO_TLS(gnutls_priority_set)
NO_TLS(gnutls_protocol_get_version)
NO_TLS(gnutls_psk_allocate_server_credentials)
NO_TLS(gnutls_psk_free_server_credentials)
NO_TLS(gnutls_psk_set_server_credentials_function)
NO_TLS(gnutls_record_check_pending)
NO_TLS(gnutls_record_get_direction)
NO_TLS(gnutls_record_recv)
NO_TLS(gnutls_record_send)
NO_TLS(gnutls_session_get_ptr)
NO_TLS(gnutls_session_set_ptr)
NO_TLS(gnutls_strerror)
NO_TLS(gnutls_transport_set_int2)
