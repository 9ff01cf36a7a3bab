/* A stand-in for zlib that has `uncompress` but no `crc32`: the PNG decoder finds it, and its
   first checksum call then fails as a call error, which a load reports to the user. */
int uncompress(unsigned char* dest, unsigned long* destLen, const unsigned char* source, unsigned long sourceLen) {
    (void)dest;
    (void)destLen;
    (void)source;
    (void)sourceLen;
    return -3; /* Z_DATA_ERROR */
}
