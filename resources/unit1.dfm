object Form1: TForm1
  Left = 383
  Top = 183
  BorderIcons = [biSystemMenu]
  Caption = 'Form1'
  ClientHeight = 132
  ClientWidth = 334
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'Tahoma'
  Font.Style = []
  OldCreateOrder = False
  Position = poMainFormCenter
  Scaled = False
  PixelsPerInch = 96
  TextHeight = 13
  object Button1: TButton
    Left = 101
    Top = 28
    Width = 120
    Height = 25
    Caption = #36984#25246#12501#12449#12452#12523'ZIP'#22311#32302
    TabOrder = 0
    OnClick = Button1Click
  end
  object Button2: TButton
    Left = 101
    Top = 54
    Width = 120
    Height = 25
    Caption = #12501#12457#12523#12480'ZIP'#22311#32302
    TabOrder = 1
    OnClick = Button2Click
  end
  object Button3: TButton
    Left = 101
    Top = 80
    Width = 120
    Height = 25
    Caption = 'ZIP'#35299#20941
    TabOrder = 2
    OnClick = Button3Click
  end
  object OpenDialog1: TOpenDialog
    Left = 258
    Top = 48
  end
end
