# Writes a small all-I_PCM H.264 stream cut from a YUV4MPEG2 clip, and the raw frames it
# carries: a stream whose decode is known exactly, to prove the conformance
# harness decodes right and rejects damage.
#   make_pcm_stream.py W H FRAMES CLIP.y4m OUT.264 OUT.yuv  (clip must be 176x144)
import sys
class BW:
    def __init__(s): s.bits=[]
    def u(s,n,v):
        for i in range(n-1,-1,-1): s.bits.append((v>>i)&1)
    def ue(s,v):
        v+=1; n=v.bit_length(); s.u(n-1,0); s.u(n,v)
    def se(s,v): s.ue(2*v-1 if v>0 else -2*v)
    def align0(s):
        while len(s.bits)%8: s.bits.append(0)
    def trail(s):
        s.bits.append(1); s.align0()
    def bytes(s):
        assert len(s.bits)%8==0
        return bytes(int(''.join(map(str,s.bits[i:i+8])),2) for i in range(0,len(s.bits),8))
def epb(b):
    out=bytearray(); z=0
    for x in b:
        if z>=2 and x<=3: out.append(3); z=0
        out.append(x); z = z+1 if x==0 else 0
    return bytes(out)
def nal(ref,typ,payload): return b'\0\0\0\1'+bytes([(ref<<5)|typ])+epb(payload)
W,H,N=int(sys.argv[1]),int(sys.argv[2]),int(sys.argv[3])
src=open(sys.argv[4],'rb').read()
hdr=src.index(b'\n')+1
fw,fh=176,144
sps=BW(); sps.u(8,66); sps.u(8,0); sps.u(8,30); sps.ue(0); sps.ue(0); sps.ue(2); sps.ue(1); sps.u(1,0)
sps.ue(W//16-1); sps.ue(H//16-1); sps.u(1,1); sps.u(1,1); sps.u(1,0); sps.u(1,0); sps.trail()
pps=BW(); pps.ue(0); pps.ue(0); pps.u(1,0); pps.u(1,0); pps.ue(0); pps.ue(0); pps.ue(0); pps.u(1,0); pps.u(2,0)
pps.se(0); pps.se(0); pps.se(0); pps.u(1,1); pps.u(1,0); pps.u(1,0); pps.trail()
out=bytearray(); yuv=bytearray()
for f in range(N):
    base=hdr+f*(fw*fh*3//2+6)+6
    Y=src[base:base+fw*fh]; U=src[base+fw*fh:base+fw*fh*5//4]; V=src[base+fw*fh*5//4:base+fw*fh*3//2]
    planes=[bytes(Y[r*fw:r*fw+W]) for r in range(H)], [bytes(U[r*fw//2:r*fw//2+W//2]) for r in range(H//2)], [bytes(V[r*fw//2:r*fw//2+W//2]) for r in range(H//2)]
    for p in planes: yuv+=b''.join(p)
    out+=nal(3,7,sps.bytes())+nal(3,8,pps.bytes())
    s=BW(); s.ue(0); s.ue(7); s.ue(0); s.u(4,0); s.ue(f&1); s.u(1,0); s.u(1,0); s.se(0); s.ue(1)
    for my in range(H//16):
        for mx in range(W//16):
            s.ue(25); s.align0()
            for r in range(16):
                for x in planes[0][my*16+r][mx*16:mx*16+16]: s.u(8,x)
            for c in (1,2):
                for r in range(8):
                    for x in planes[c][my*8+r][mx*8:mx*8+8]: s.u(8,x)
    s.trail()
    out+=nal(3,5,s.bytes())
open(sys.argv[5],'wb').write(out); open(sys.argv[6],'wb').write(yuv)
