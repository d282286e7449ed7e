// kcp-peer: the node's KCP library (kcp-go with FEC 10+3) as an independent peer for our tests.
//
//	kcp-peer echo              listens on 127.0.0.1:0, prints the address, echoes every session;
//	                           on SIGTERM prints the library's counters and exits
//	kcp-peer parity HEX x 10   prints the 3 parity shards of 10 equal-sized hex shards
package main

import (
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"os/signal"
	"syscall"

	"github.com/klauspost/reedsolomon"
	kcp "github.com/xtaci/kcp-go"
)

func echo() {
	l, err := kcp.ListenWithOptions("127.0.0.1:0", nil, 10, 3)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(l.Addr().String())
	go func() {
		for {
			s, err := l.AcceptKCP()
			if err != nil {
				return
			}
			// The node's settings.
			s.SetStreamMode(true)
			s.SetWindowSize(1024, 1024)
			s.SetNoDelay(1, 10, 2, 1)
			s.SetMtu(1350)
			go io.Copy(s, s)
		}
	}()
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	<-stop
	snmp := kcp.DefaultSnmp.Copy()
	fmt.Printf("FECRecovered %d FECErrs %d KCPInErrors %d InErrs %d\n", snmp.FECRecovered, snmp.FECErrs,
		snmp.KCPInErrors, snmp.InErrs)
}

func parity(args []string) {
	var shards [][]byte
	for _, a := range args {
		b, err := hex.DecodeString(a)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		shards = append(shards, b)
	}
	size := len(shards[0])
	for _, s := range shards {
		if len(s) != size {
			fmt.Fprintln(os.Stderr, "shards differ in size")
			os.Exit(1)
		}
	}
	for i := 0; i < 3; i++ {
		shards = append(shards, make([]byte, size))
	}
	enc, err := reedsolomon.New(10, 3)
	if err == nil {
		err = enc.Encode(shards)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	for _, p := range shards[10:] {
		fmt.Println(hex.EncodeToString(p))
	}
}

func main() {
	if len(os.Args) == 2 && os.Args[1] == "echo" {
		echo()
	} else if len(os.Args) == 12 && os.Args[1] == "parity" {
		parity(os.Args[2:])
	} else {
		fmt.Fprintln(os.Stderr, "usage: kcp-peer echo|parity")
		os.Exit(2)
	}
}
